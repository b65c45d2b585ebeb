#include <gtest/gtest.h>

#include "internal/base/big_endian.hpp"
#include "internal/protocol/frame.hpp"

namespace korvane::protocol {
namespace {

using Kind = PayloadDestination::Kind;

base::Bytes frameBytes(std::uint8_t type, std::uint32_t id, const base::Bytes& payload, std::uint8_t version = 1,
                       std::uint16_t reserved = 0) {
  base::Bytes b(kHeaderSize);
  b[0] = 'K';
  b[1] = 'V';
  b[2] = version;
  b[3] = type;
  base::StoreBE32(&b[6], id);
  base::StoreBE32(&b[10], static_cast<std::uint32_t>(payload.size()));
  base::StoreBE16(&b[14], reserved);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// What a caller saw of one frame.
struct Seen {
  FrameType type;
  std::uint32_t id;
  base::Bytes payload;  // allocated or placed
  std::uint32_t discarded = 0;
  bool operator==(const Seen&) const = default;
};

// Feeds `in` in the pieces `cuts` marks (offsets where a new feed starts),
// sending payloads of stream 3 to a place and dropping those of stream 5.
// Returns the frames and what the end of the input means there.
struct Outcome {
  std::vector<Seen> frames;
  std::optional<base::Error> err;  // a refusal, else the end's meaning
  int headers = 0;
};

Outcome drive(const base::Bytes& in, const std::vector<std::size_t>& cuts, Limits limits = {}) {
  FrameReader r(limits);
  Outcome out;
  base::Bytes place;
  std::size_t at = 0;
  std::size_t cut = 0;
  for (;;) {
    auto step = r.Next();
    if (!step) {
      out.err = step.error();
      return out;
    }
    switch (*step) {
      case FrameReader::Step::NeedBytes: {
        std::size_t stop = in.size();
        while (cut < cuts.size() && cuts[cut] <= at) cut++;
        if (cut < cuts.size()) stop = cuts[cut];
        if (at == in.size()) {
          out.err = r.EndError();
          return out;
        }
        at += r.Feed(base::ByteView(in).subspan(at, stop - at));
        break;
      }
      case FrameReader::Step::Header: {
        out.headers++;
        const Header h = r.header();
        if (h.StreamID == 5 && h.Length > 0) {
          r.Discard();
        } else if (h.StreamID == 3 && h.Length > 0) {
          place.assign(h.Length, 0);
          r.Place(place);
        } else {
          EXPECT_TRUE(r.Allocate(base::Bytes(h.Length)).has_value());
          EXPECT_EQ(r.Allocated(), h.Length);
        }
        break;
      }
      case FrameReader::Step::Frame: {
        EXPECT_EQ(r.Allocated(), 0u);
        auto f = r.TakeFrame();
        Seen s{f.Type, f.StreamID, f.Placed > 0 ? place : f.Payload, f.Discarded};
        EXPECT_TRUE(f.Placed == 0 || f.Payload.empty());
        out.frames.push_back(std::move(s));
        break;
      }
    }
  }
}

base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Frames of every kind and destination, one of them large enough to be read
// partly in place with what follows it.
struct Stream {
  base::Bytes bytes;
  std::vector<Seen> frames;
  std::vector<std::size_t> boundaries;  // where each frame starts, and the end
};

Stream sampleStream() {
  Stream s;
  auto add = [&](FrameType t, std::uint32_t id, base::Bytes payload) {
    s.boundaries.push_back(s.bytes.size());
    auto f = frameBytes(static_cast<std::uint8_t>(t), id, payload);
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    const bool dropped = id == 5 && !payload.empty();
    s.frames.push_back({t, id, dropped ? base::Bytes{} : payload,
                        dropped ? static_cast<std::uint32_t>(payload.size()) : 0u});
  };
  add(FrameType::Open, 1, base::Bytes{'{', '}'});
  add(FrameType::Data, 1, pattern(300, 1));
  add(FrameType::Datagram, 7, {});
  add(FrameType::Data, 3, pattern(5000, 2));  // placed, read partly in place
  add(FrameType::Data, 5, pattern(4500, 3));  // dropped
  add(FrameType::Ping, 0, pattern(kHeartbeatPayload, 4));
  add(FrameType::Window, 1, {0, 0, 1, 0});
  add(FrameType::Data, 1, pattern(4200, 5));  // allocated, read partly in place
  add(FrameType::Close, 1, {0, 0});
  s.boundaries.push_back(s.bytes.size());
  return s;
}

TEST(FrameReader, SplitAtEveryByteBoundary) {
  const Stream s = sampleStream();
  // All at once, then one byte a feed, then in two pieces cut at every byte.
  auto whole = drive(s.bytes, {});
  EXPECT_EQ(whole.frames, s.frames);
  ASSERT_TRUE(whole.err.has_value());
  EXPECT_TRUE(whole.err->SameAs(base::ErrEOF));

  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < s.bytes.size(); i++) everyByte.push_back(i);
  auto bytewise = drive(s.bytes, everyByte);
  EXPECT_EQ(bytewise.frames, s.frames);
  EXPECT_TRUE(bytewise.err->SameAs(base::ErrEOF));

  for (std::size_t cut = 1; cut < s.bytes.size(); cut++) {
    auto two = drive(s.bytes, {cut});
    ASSERT_EQ(two.frames, s.frames) << "cut at " << cut;
    ASSERT_TRUE(two.err->SameAs(base::ErrEOF)) << "cut at " << cut;
  }
}

// The input ending at every byte: between frames it is a clean end, inside a
// frame an unexpected one, and the frames before it are all there.
TEST(FrameReader, EndAtEveryByte) {
  const Stream s = sampleStream();
  std::size_t whole = 0;
  for (std::size_t end = 0; end <= s.bytes.size(); end++) {
    while (whole + 1 < s.boundaries.size() && s.boundaries[whole + 1] <= end) whole++;
    const bool between = s.boundaries[whole] == end;
    auto o = drive(base::Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(end)), {});
    ASSERT_EQ(o.frames.size(), whole) << "end at " << end;
    ASSERT_TRUE(o.err.has_value());
    ASSERT_TRUE(o.err->SameAs(between ? base::ErrEOF : base::ErrUnexpectedEOF)) << "end at " << end;
  }
}

// Refused headers give the decoder's errors, before any destination is asked
// for, whether the header comes whole or a byte at a time; the refusal stays.
TEST(FrameReader, RefusedHeaders) {
  struct Case {
    base::Bytes raw;
    std::string text;
    Limits limits{};
  };
  base::Bytes badMagic = frameBytes(2, 1, {1});
  badMagic[1] = 'X';
  base::Bytes huge = frameBytes(2, 1, {});
  base::StoreBE32(&huge[10], 1u << 20);
  base::Bytes flagged = frameBytes(2, 1, {1});
  flagged[5] = 1;
  const Case cases[] = {
      {badMagic, "protocol: invalid frame magic"},
      {frameBytes(2, 1, {1}, 2), "protocol: unsupported frame version: got 2, want 1"},
      {frameBytes(2, 1, {1}, 1, 1), "protocol: reserved header bits are non-zero"},
      {flagged, "protocol: unsupported frame flags: 0x1"},
      {frameBytes(5, 3, base::Bytes(16)), "protocol: invalid stream id: heartbeat frame uses non-zero stream"},
      {frameBytes(6, 0, base::Bytes(15)), "protocol: invalid frame payload: heartbeat payload is 15 bytes, want 16"},
      {frameBytes(8, 0, {0, 0, 0, 1}), "protocol: invalid stream id: window frame uses stream zero"},
      {frameBytes(9, 1, {1}), "protocol: invalid frame type: 9"},
      {frameBytes(2, 1, {}), "protocol: invalid frame payload: empty data frame"},
      {frameBytes(4, 1, {0}), "protocol: invalid frame payload: close/error payload must contain a code"},
      {frameBytes(2, 1, base::Bytes(40000)), "protocol: frame payload exceeds limit: data payload 40000 > 32768"},
      {huge, "protocol: frame payload exceeds limit: 1048576 > 65536"},
      {frameBytes(1, 1, base::Bytes(300)), "protocol: frame payload exceeds limit: open payload 300 > 256",
       Limits{0, 0, 0, 256, 0}},
  };
  for (const auto& c : cases) {
    // A good frame first: the refusal comes after it, in the same feed.
    base::Bytes in = frameBytes(2, 1, {9});
    in.insert(in.end(), c.raw.begin(), c.raw.end());
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < in.size(); i++) everyByte.push_back(i);
    for (const auto& cuts : {std::vector<std::size_t>{}, everyByte}) {
      auto o = drive(in, cuts, c.limits);
      ASSERT_TRUE(o.err.has_value()) << c.text;
      EXPECT_EQ(o.err->Message(), c.text);
      EXPECT_EQ(o.frames.size(), 1u) << c.text;
      EXPECT_EQ(o.headers, 1) << c.text << ": no destination asked for the refused frame";
    }
  }
  FrameReader r({});
  base::Bytes bad = frameBytes(9, 1, {1});
  r.Feed(bad);
  auto first = r.Next();
  auto again = r.Next();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), first.error().Message());
}

TEST(FrameReader, DestinationsAndConstruction) {
  FrameReader r({});
  auto in = frameBytes(2, 1, pattern(10, 1));
  EXPECT_EQ(r.Feed(in), in.size());
  ASSERT_EQ(*r.Next(), FrameReader::Step::Header);
  EXPECT_EQ(r.header().Length, 10u);
  // A buffer of the wrong length is refused and not kept; a right one is.
  auto wrong = r.Allocate(base::Bytes(9));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "protocol: payload allocator returned an invalid buffer length");
  EXPECT_EQ(*r.Next(), FrameReader::Step::Header);
  ASSERT_TRUE(r.Allocate(base::Bytes(10)).has_value());
  ASSERT_EQ(*r.Next(), FrameReader::Step::Frame);
  EXPECT_EQ(r.TakeFrame().Payload, pattern(10, 1));
  EXPECT_EQ(*r.Next(), FrameReader::Step::NeedBytes);
  EXPECT_TRUE(r.EndError().SameAs(base::ErrEOF));

  // A large payload goes straight into its buffer, with nothing behind it.
  FrameReader big(Limits{kHardMaxPayload, kHardMaxPayload, 0, 0, 0});
  auto large = frameBytes(2, 1, pattern(200000, 3));
  const std::size_t taken = big.Feed(base::ByteView(large).first(kHeaderSize));
  EXPECT_EQ(taken, kHeaderSize);
  ASSERT_EQ(*big.Next(), FrameReader::Step::Header);
  ASSERT_TRUE(big.Allocate(base::Bytes(200000)).has_value());
  ASSERT_EQ(*big.Next(), FrameReader::Step::NeedBytes);
  auto space = big.NextSpace();
  EXPECT_EQ(space.first.size(), 200000u);
  EXPECT_TRUE(space.then.empty());
  EXPECT_EQ(big.Allocated(), 200000u);
  EXPECT_TRUE(big.EndError().SameAs(base::ErrUnexpectedEOF));

  Limits tooBig;
  tooBig.MaxPayload = kHardMaxPayload + 1;
  FrameReader broken(tooBig);
  auto n = broken.Next();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), ErrPayloadTooLarge));
}

}  // namespace
}  // namespace korvane::protocol
