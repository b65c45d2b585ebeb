/*
 * Drives the encoder and decoder over an in-memory stream and checks the exact bytes, the error
 * texts and the allocator's bookkeeping. Frames built by hand serve as the reference in both
 * directions: the encoder's output is compared with them, and the decoder is fed from them.
 * Allocate and release callbacks count their calls, which shows when a payload buffer was asked
 * for and whether a failed read gave its bytes back once. The later tests keep one decoder or
 * reader over a stream of many frames, since bytes read ahead of one frame belong to the next.
 */
#include "internal/protocol/frame.hpp"

#include <gtest/gtest.h>

#include "internal/protocol/memory_stream_for_test.hpp"

namespace korvane::protocol {
namespace {

using testing::MemoryStream;
using testing::RunSync;

// The layout written out by hand, independently of the encoder.
base::Bytes handFrame(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                      const base::Bytes& payload, std::uint16_t reserved = 0) {
  // Multi-byte fields go out most significant byte first. The header is 16 bytes: magic at 0,
  // version at 2, type at 3, flags at 4, stream id at 6, payload length at 10 and reserved bits at
  // 14. Tests below that patch or cut a header rely on these offsets.
  base::Bytes b = {'K', 'V', version, type, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  // The shifts run 24, 16, 8, 0, so id 0x01020304 is appended as 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(id >> s));
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(len >> s));
  b.push_back(static_cast<std::uint8_t>(reserved >> 8));
  b.push_back(static_cast<std::uint8_t>(reserved));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Counts what a decoder asks for and gives back. Both callbacks capture `this`, so the object must
// stay alive and in place until the read that uses them has finished.
struct Allocations {
  int allocs = 0;
  int releases = 0;
  std::uint32_t released = 0;
  int shortBy = 0;  // return a buffer this many bytes short
  Decoder::Allocate allocate() {
    return [this](std::uint32_t n) -> base::Result<base::Bytes> {
      allocs++;
      // The inner minimum keeps the unsigned subtraction from wrapping: with n = 0 and shortBy = 1
      // it takes 0 away and yields an empty buffer, not a huge one. With n = 10 and shortBy = 1
      // the buffer has 9 bytes.
      return base::Bytes(n - std::min<std::uint32_t>(n, static_cast<std::uint32_t>(shortBy)));
    };
  }
  Decoder::Release release() {
    return [this](std::uint32_t n) {
      releases++;
      released += n;
    };
  }
};

// Reads one frame with a decoder and stream made for this call alone, so no reader state carries
// over between calls. The counters do: a caller passing the same Allocations twice sees the sum.
// Zero limits stand for the defaults.
base::Result<Frame> decodeBytes(base::Bytes in, Allocations& a, Limits limits = {}, std::size_t chunk = 1 << 20) {
  asio::io_context io;
  MemoryStream s(io.get_executor(), std::move(in), chunk);
  Decoder d(&s, limits);
  return RunSync(io, d.ReadFrameAllocated(a.allocate(), a.release()));
}

TEST(Frame, EncoderWritesExactLayoutForEveryType) {
  struct Case {
    FrameType type;
    std::uint32_t id;
    base::Bytes payload;
  };
  // Besides one case for each type, the table holds two shapes that other types refuse: a datagram
  // with no payload, and a close on stream zero. The id 0x01020304 has four different bytes, so a
  // wrong byte order would show.
  const Case cases[] = {
      {FrameType::Open, 1, base::Bytes{'{', '}'}},
      {FrameType::Data, 0x01020304, base::Bytes(100, 0xab)},
      {FrameType::Datagram, 7, {}},
      {FrameType::Close, 0, {0, 6}},
      {FrameType::Ping, 0, base::Bytes(16, 1)},
      {FrameType::Pong, 0, base::Bytes(16, 2)},
      {FrameType::Error, 9, {0, 2, 'x'}},
      {FrameType::Window, 3, {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryStream s(io.get_executor());
    Encoder e(&s, DefaultLimits());
    Frame f{0, c.type, 0, c.id, c.payload};  // version 0 is written as 1
    auto r = RunSync(io, e.WriteFrame(f));
    ASSERT_TRUE(r.has_value()) << String(c.type) << ": " << r.error().Message();
    EXPECT_EQ(s.out, handFrame(1, static_cast<std::uint8_t>(c.type), 0, c.id, c.payload)) << String(c.type);
    EXPECT_EQ(s.writes, 1) << "header and payload go out as one gathered write";

    // Decoding the encoder's own output checks the pair against each other. One allocation is
    // expected even for the empty datagram, and no release, because a successful read hands the
    // buffer over to the caller.
    Allocations a;
    auto back = decodeBytes(s.out, a);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Type, c.type);
    EXPECT_EQ(back->StreamID, c.id);
    EXPECT_EQ(back->Payload, c.payload);
    EXPECT_EQ(a.allocs, 1);
    EXPECT_EQ(a.releases, 0);
  }
}

// A frame is validated before any of it is written. A header sent ahead of a refused payload would
// leave the peer waiting for bytes that never come, so the output must be empty after each
// refusal.
TEST(Frame, WriteRejectionsWriteNothing) {
  struct Case {
    Frame f;
    // The text pins the exact wording, while the sentinel checks that callers can still recognise
    // the kind of error with base::Is once details have been added to it.
    const base::Error* sentinel;
    std::string text;
  };
  // Two size limits are told apart here. 40000 bytes of data fit the global 65536 but not the data
  // limit of 32768, so the text names the data payload. A datagram of 65537 bytes breaks its own
  // limit and the global one, and the text without a type name shows that the global check comes
  // first.
  const Case cases[] = {
      {{1, FrameType::Data, 0, 1, base::Bytes(40000)},
       &ErrPayloadTooLarge,
       "protocol: frame payload exceeds limit: data payload 40000 > 32768"},
      {{1, FrameType::Data, 0, 1, {}}, &ErrInvalidPayload, "protocol: invalid frame payload: empty data frame"},
      {{1, FrameType::Data, 0, 0, {1}}, &ErrInvalidStreamID, "protocol: invalid stream id: data frame uses stream zero"},
      {{1, FrameType::Open, 0, 0, {1}}, &ErrInvalidStreamID, "protocol: invalid stream id: open frame uses stream zero"},
      {{1, FrameType::Open, 0, 1, {}}, &ErrInvalidPayload, "protocol: invalid frame payload: empty open metadata"},
      {{1, FrameType::Datagram, 0, 0, {}},
       &ErrInvalidStreamID,
       "protocol: invalid stream id: datagram frame uses stream zero"},
      {{1, FrameType::Ping, 0, 3, base::Bytes(16)},
       &ErrInvalidStreamID,
       "protocol: invalid stream id: heartbeat frame uses non-zero stream"},
      {{1, FrameType::Pong, 0, 0, base::Bytes(15)},
       &ErrInvalidPayload,
       "protocol: invalid frame payload: heartbeat payload is 15 bytes, want 16"},
      {{1, FrameType::Close, 0, 0, {1}},
       &ErrInvalidPayload,
       "protocol: invalid frame payload: close/error payload must contain a code"},
      {{1, FrameType::Data, 0x0100, 1, {1}}, &ErrUnsupportedFlags, "protocol: unsupported frame flags: 0x100"},
      {{1, static_cast<FrameType>(0), 0, 1, {1}}, &ErrInvalidFrameType, "protocol: invalid frame type: 0"},
      {{1, static_cast<FrameType>(9), 0, 1, {1}}, &ErrInvalidFrameType, "protocol: invalid frame type: 9"},
      {{2, FrameType::Data, 0, 1, {1}}, &ErrUnsupportedVersion, "protocol: unsupported frame version: got 2, want 1"},
      {{1, FrameType::Window, 0, 0, {0, 0, 0, 1}},
       &ErrInvalidStreamID,
       "protocol: invalid stream id: window frame uses stream zero"},
      {{1, FrameType::Window, 0, 1, {0, 1}},
       &ErrInvalidPayload,
       "protocol: invalid frame payload: window payload is 2 bytes, want 4"},
      {{1, FrameType::Datagram, 0, 1, base::Bytes(65537)},
       &ErrPayloadTooLarge,
       "protocol: frame payload exceeds limit: 65537 > 65536"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryStream s(io.get_executor());
    Encoder e(&s, DefaultLimits());
    auto r = RunSync(io, e.WriteFrame(c.f));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.text;
    EXPECT_TRUE(s.out.empty()) << c.text;
  }
}

// Frames at the lower edge of what is valid: a datagram may be empty, and a close may use stream
// zero and carry nothing but its two-byte code.
TEST(Frame, ValidEdgeFrames) {
  Allocations a;
  auto emptyDatagram = decodeBytes(handFrame(1, 3, 0, 5, {}), a);
  ASSERT_TRUE(emptyDatagram.has_value()) << emptyDatagram.error().Message();
  EXPECT_TRUE(emptyDatagram->Payload.empty());
  EXPECT_EQ(a.allocs, 1) << "a zero-length payload is allocated too";
  auto close0 = decodeBytes(handFrame(1, 4, 0, 0, {0, 0}), a);
  ASSERT_TRUE(close0.has_value()) << close0.error().Message();
}

// These inputs, apart from their faulty header, carry the full payload they announce, so a refusal
// cannot come from missing bytes. The allocation count of zero proves that the header alone
// decided it.
TEST(Frame, ReadRejectionsBeforeAllocation) {
  struct Case {
    base::Bytes raw;
    std::string text;
  };
  base::Bytes badMagic = handFrame(1, 2, 0, 1, {1});
  badMagic[0] = 'X';
  const Case cases[] = {
      {badMagic, "protocol: invalid frame magic"},
      {handFrame(2, 2, 0, 1, {1}), "protocol: unsupported frame version: got 2, want 1"},
      {handFrame(1, 2, 0, 1, {1}, 1), "protocol: reserved header bits are non-zero"},
      {handFrame(1, 5, 0, 3, base::Bytes(16)), "protocol: invalid stream id: heartbeat frame uses non-zero stream"},
      {handFrame(1, 8, 0, 0, {0, 0, 0, 1}), "protocol: invalid stream id: window frame uses stream zero"},
      {handFrame(1, 9, 0, 1, {1}), "protocol: invalid frame type: 9"},
      {handFrame(1, 2, 0, 1, base::Bytes(40000)), "protocol: frame payload exceeds limit: data payload 40000 > 32768"},
  };
  for (const auto& c : cases) {
    Allocations a;
    auto r = decodeBytes(c.raw, a);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(a.allocs, 0) << c.text;
  }
}

TEST(Frame, OversizedHeaderNeverAllocates) {
  // A header announcing 1 MiB, with no payload behind it.
  base::Bytes h = handFrame(1, 2, 0, 1, {});
  // Bytes 10 to 13 are the payload length, high byte first: 00 10 00 00 is 0x00100000, or 1048576.
  // That exceeds the data limit too, but the global limit of 65536 is checked first and is the one
  // named.
  h[10] = 0x00;
  h[11] = 0x10;
  h[12] = 0x00;
  h[13] = 0x00;
  Allocations a;
  auto r = decodeBytes(h, a);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrPayloadTooLarge));
  EXPECT_EQ(r.error().Message(), "protocol: frame payload exceeds limit: 1048576 > 65536");
  EXPECT_EQ(a.allocs, 0);
}

TEST(Frame, EndsOfStream) {
  Allocations a;
  // No byte at all is a clean end between frames, reported as plain EOF.
  auto empty = decodeBytes({}, a);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().SameAs(base::ErrEOF));

  base::Bytes one = handFrame(1, 2, 0, 1, {1});
  // Seven bytes end inside the stream id. Once part of a header has been read, the end of the
  // stream is no longer clean.
  auto seven = decodeBytes(base::Bytes(one.begin(), one.begin() + 7), a);
  ASSERT_FALSE(seven.has_value());
  EXPECT_TRUE(seven.error().SameAs(base::ErrUnexpectedEOF));

  // Header complete, payload missing: released once after allocation, and
  // the failure stays the answer of that decoder without a second release.
  base::Bytes full = handFrame(1, 2, 0, 1, base::Bytes(100, 7));
  Allocations b;
  asio::io_context io;
  // Only the 16 header bytes are supplied, three at a time, so the header itself is put together
  // from several reads before the payload is found missing.
  MemoryStream s(io.get_executor(), base::Bytes(full.begin(), full.begin() + 16), 3);
  Decoder d(&s, {});
  for (int i = 0; i < 2; i++) {
    auto cut = RunSync(io, d.ReadFrameAllocated(b.allocate(), b.release()));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().SameAs(base::ErrUnexpectedEOF)) << i;
  }
  EXPECT_EQ(b.allocs, 1);
  EXPECT_EQ(b.releases, 1);
  // The release reports the whole announced length, although none of the 100 bytes arrived: what
  // is given back must equal what was asked for, or a caller's accounting would drift.
  EXPECT_EQ(b.released, 100u);
}

// The reader compares the buffer's size with the header's length and refuses 9 bytes where 10 were
// asked for. The release then reports the 10 requested, not the 9 returned.
TEST(Frame, ShortAllocatorIsReleasedOnce) {
  Allocations a;
  a.shortBy = 1;
  auto r = decodeBytes(handFrame(1, 2, 0, 1, base::Bytes(10, 1)), a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "protocol: payload allocator returned an invalid buffer length");
  EXPECT_EQ(a.releases, 1);
  EXPECT_EQ(a.released, 10u);
}

TEST(Frame, AllocatorRequiredAndConstructionErrors) {
  asio::io_context io;
  MemoryStream s(io.get_executor(), handFrame(1, 2, 0, 1, {1}));
  Decoder d(&s, {});
  auto r = RunSync(io, d.ReadFrameAllocated(nullptr, [](std::uint32_t) {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "protocol: incomplete payload allocator");

  // Construction has no way to return an error, so a null stream is reported by the first read,
  // and below by the first write.
  Decoder nilReader(nullptr, {});
  Allocations a;
  auto nr = RunSync(io, nilReader.ReadFrameAllocated(a.allocate(), a.release()));
  EXPECT_EQ(nr.error().Message(), "protocol: nil reader");

  Encoder nilWriter(nullptr, {});
  auto nw = RunSync(io, nilWriter.WriteFrame(Frame{1, FrameType::Data, 0, 1, {1}}));
  EXPECT_EQ(nw.error().Message(), "protocol: nil writer");

  Limits tooBig;
  // One more than the hard maximum of 16777216. The encoder keeps this error from its
  // construction, which is why both writes in the loop get the same answer for a frame that is
  // valid in itself.
  tooBig.MaxPayload = 16777217;
  Encoder big(&s, tooBig);
  for (int i = 0; i < 2; i++) {
    auto w = RunSync(io, big.WriteFrame(Frame{1, FrameType::Data, 0, 1, {1}}));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(),
              "protocol: frame payload exceeds limit: configured maximum 16777217 exceeds hard maximum 16777216");
    EXPECT_TRUE(base::Is(w.error(), ErrPayloadTooLarge));
  }
}

// A limit of zero means its default. The defaults differ by frame type, and none is above the
// global limit.
TEST(Frame, LimitNormalisation) {
  auto d = Limits{}.normalized();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->MaxPayload, 65536u);
  EXPECT_EQ(d->MaxDataPayload, 32768u);
  EXPECT_EQ(d->MaxDatagramPayload, 65536u);
  EXPECT_EQ(d->MaxOpenPayload, 8192u);
  EXPECT_EQ(d->MaxControlPayload, 2048u);

  Limits small;
  // Lowering only the global limit is an error: the other fields still take their full defaults
  // and are not shrunk to fit. The control default of 2048 stays under 4096, so it is not among
  // the texts accepted below.
  small.MaxPayload = 4096;
  auto r = small.normalized();
  ASSERT_FALSE(r.has_value());
  // Several ceilings exceed 4096; which one is named is not fixed.
  EXPECT_TRUE(r.error().Message() == "protocol: data limit 32768 exceeds global limit 4096" ||
              r.error().Message() == "protocol: datagram limit 65536 exceeds global limit 4096" ||
              r.error().Message() == "protocol: open limit 8192 exceeds global limit 4096")
      << r.error().Message();
}

// A value outside the known types keeps its number in the text; 9 is the first one after window,
// which is 8.
TEST(Frame, TypeText) {
  EXPECT_EQ(String(FrameType::Open), "open");
  EXPECT_EQ(String(FrameType::Error), "error");
  EXPECT_EQ(String(FrameType::Window), "window");
  EXPECT_EQ(String(static_cast<FrameType>(9)), "unknown(9)");
}

// Frames of every size through reads of a few sizes: small reads, reads that
// take a large payload in place together with the start of the next frame,
// and one read for everything.
TEST(Frame, ManyFramesThroughReadsOfAnySize) {
  base::Bytes stream;
  // Sizes jump about but stay between 1 and 32000: frame 1 has 1301 bytes, frame 24 has 31201, and
  // frame 25 wraps round to 501. The added 1 avoids empty data frames, which are refused, and the
  // top stays below the data limit of 32768. Filling with the frame's number exposes bytes that
  // land in the wrong frame.
  auto payload = [](std::uint32_t i) { return base::Bytes(i * 1300 % 32000 + 1, static_cast<std::uint8_t>(i)); };
  for (std::uint32_t i = 1; i <= 60; i++) {
    auto f = handFrame(1, 2, 0, i, payload(i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (std::size_t chunk : {std::size_t{777}, std::size_t{5000}, std::size_t{40000}, std::size_t{1} << 22}) {
    asio::io_context io;
    MemoryStream s(io.get_executor(), stream, chunk);
    // One decoder must serve all 60 frames. A read may bring the start of the next frame along,
    // and those bytes wait in the decoder's reader; a new decoder for each frame would lose them.
    Decoder d(&s, {});
    Allocations a;
    for (std::uint32_t i = 1; i <= 60; i++) {
      auto f = RunSync(io, d.ReadFrameAllocated(a.allocate(), a.release()));
      ASSERT_TRUE(f.has_value()) << "chunk " << chunk << ": " << f.error().Message();
      EXPECT_EQ(f->StreamID, i) << "chunk " << chunk;
      EXPECT_TRUE(f->Payload == payload(i)) << "chunk " << chunk << " frame " << i;
    }
    auto end = RunSync(io, d.ReadFrameAllocated(a.allocate(), a.release()));
    EXPECT_TRUE(end.error().SameAs(base::ErrEOF)) << "chunk " << chunk;
    // A payload is read in place together with what follows only while at least 4096 bytes of it
    // are missing. A read of 777 bytes cannot get past that part, so no read is expected to reach
    // the second area; one of 5000 bytes can.
    if (chunk >= 5000) {
      EXPECT_GT(s.twoReads, 0) << "chunk " << chunk;
    }
  }
}

// A read that brings no byte (the stream heard its peer, nothing whole has
// come) is followed by another: frames come out whole wherever such reads
// fall, inside a header, a buffered payload or one read in place, and the
// sink hears of every read.
TEST(Frame, ReadsThatBringNothingAreReadAgain) {
  base::Bytes stream;
  auto payload = [](std::uint32_t i) { return base::Bytes(i * 1300 % 32000 + 1, static_cast<std::uint8_t>(i)); };
  for (std::uint32_t i = 1; i <= 30; i++) {
    auto f = handFrame(1, 2, 0, i, payload(i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The least a sink must offer to ReadFrame. A default destination means that the payload is
  // allocated, so every frame here comes back with its own buffer.
  struct sink {
    int arrived = 0;
    PayloadDestination Route(const Header&) { return {}; }
    base::Result<base::Bytes> Allocate(std::uint32_t n) { return base::Bytes(n); }
    void Release(std::uint32_t) {}
    void Arrived() { arrived++; }
  };
  // With 7 bytes a read, a 16-byte header needs at least three reads, so empty ones can fall
  // inside it. The larger sizes move them into payloads.
  for (std::size_t chunk : {std::size_t{7}, std::size_t{5000}, std::size_t{1} << 22}) {
    asio::io_context io;
    MemoryStream s(io.get_executor(), stream, chunk);
    // A read of zero bytes must not be taken for the end of the stream. It leaves the reader's
    // counts as they were, so the reader asks for more bytes again.
    s.emptyReads = true;
    // The reader lives outside the loop because it holds the bytes left over between calls of
    // ReadFrame.
    FrameReader reader(Limits{});
    sink k;
    for (std::uint32_t i = 1; i <= 30; i++) {
      auto f = RunSync(io, ReadFrame(s, reader, k));
      ASSERT_TRUE(f.has_value()) << "chunk " << chunk << ": " << f.error().Message();
      EXPECT_EQ(f->StreamID, i) << "chunk " << chunk;
      EXPECT_TRUE(f->Payload == payload(i)) << "chunk " << chunk << " frame " << i;
    }
    auto end = RunSync(io, ReadFrame(s, reader, k));
    EXPECT_TRUE(end.error().SameAs(base::ErrEOF)) << "chunk " << chunk;
    // Every read but the last, which found the end.
    EXPECT_EQ(k.arrived, s.reads - 1) << "chunk " << chunk;
  }
}

// The reader routes each payload from its header: placed, allocated or
// dropped. A dropped payload (here a large one, read in small pieces) is
// never allocated, and the frames after it are read whole.
TEST(Frame, RoutedPayloadsArePlacedAllocatedOrDropped) {
  base::Bytes stream;
  for (const auto& f : {handFrame(1, 2, 0, 1, base::Bytes(100000, 1)), handFrame(1, 2, 0, 3, base::Bytes(10, 3)),
                        handFrame(1, 2, 0, 5, base::Bytes(20, 5))}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  asio::io_context io;
  MemoryStream s(io.get_executor(), stream, 3000);
  // The first payload of 100000 bytes would be refused at its header under the default limits,
  // before any routing, so the limits are raised to the hard maximum.
  Limits wide{kHardMaxPayload, kHardMaxPayload, kHardMaxPayload, kHardMaxPayload, kHardMaxPayload};
  Decoder d(&s, wide);
  Allocations a;
  // The place belongs to the caller and must outlive the read. It needs room for at least the
  // announced length, here exactly the 20 bytes of stream 5.
  base::Bytes place(20);
  Decoder::Route route = [&](FrameType, std::uint32_t id, std::uint32_t) -> Decoder::Destination {
    using Kind = Decoder::Destination::Kind;
    if (id == 1) return {Kind::Discard, {}};
    if (id == 5) return {Kind::Place, place};
    // Stream 3 falls through to the default destination, which asks the allocator.
    return {};
  };
  auto dropped = RunSync(io, d.ReadFrameAllocated(a.allocate(), a.release(), route));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Message();
  EXPECT_EQ(dropped->Discarded, 100000u);
  EXPECT_TRUE(dropped->Payload.empty());
  EXPECT_EQ(a.allocs, 0);
  // Reading this frame whole also proves that the dropped payload was consumed to its last byte;
  // stopping early would leave payload bytes to be parsed as a header.
  auto allocated = RunSync(io, d.ReadFrameAllocated(a.allocate(), a.release(), route));
  ASSERT_TRUE(allocated.has_value());
  EXPECT_EQ(allocated->Payload, base::Bytes(10, 3));
  EXPECT_EQ(a.allocs, 1);
  auto placed = RunSync(io, d.ReadFrameAllocated(a.allocate(), a.release(), route));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->Placed, 20u);
  EXPECT_EQ(place, base::Bytes(20, 5));
  // Still the single allocation made for stream 3: a placed payload is written into the caller's
  // memory and never reaches the allocator.
  EXPECT_EQ(a.allocs, 1);
  EXPECT_EQ(a.releases, 0);
}

}  // namespace
}  // namespace korvane::protocol
