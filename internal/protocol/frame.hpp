// The multiplexer's frame: a 16-byte header and a payload.
//
//   offset 0  2  magic "KV"         offset 6  4  stream id
//   offset 2  1  version (1)        offset 10 4  payload length
//   offset 3  1  type               offset 14 2  reserved (0)
//   offset 4  2  flags (0)          offset 16 ...payload
//
// All multi-byte fields are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

namespace korvane::protocol {

namespace asio = boost::asio;

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kVersion = 1;
// No configuration may raise a payload ceiling above this.
inline constexpr std::uint32_t kHardMaxPayload = 16777216;
// Length of a ping or pong payload.
inline constexpr std::uint32_t kHeartbeatPayload = 16;
// Length of a window payload: one big-endian 32-bit credit increment.
inline constexpr std::uint32_t kWindowPayload = 4;

enum class FrameType : std::uint8_t {
  Open = 1,
  Data = 2,
  Datagram = 3,
  Close = 4,
  Ping = 5,
  Pong = 6,
  Error = 7,
  // Grants the peer more credit to send data on one stream.
  Window = 8,
};

// "open", "data", ..., "window"; "unknown(N)" for any other value.
std::string String(FrameType t);

struct Frame {
  std::uint8_t Version = kVersion;
  FrameType Type{};
  std::uint16_t Flags = 0;
  std::uint32_t StreamID = 0;
  base::Bytes Payload;
  // Payload bytes read into the place the reader offered instead of into
  // Payload (which is then empty).
  std::uint32_t Placed = 0;
  // Payload bytes read and dropped, as the reader asked for this frame's
  // header (Payload is then empty and nothing was allocated).
  std::uint32_t Discarded = 0;
};

// Payload ceilings in bytes.
struct Limits {
  std::uint32_t MaxPayload = 0;
  std::uint32_t MaxDataPayload = 0;
  std::uint32_t MaxDatagramPayload = 0;
  std::uint32_t MaxOpenPayload = 0;
  std::uint32_t MaxControlPayload = 0;

  // Zero fields take their defaults; then MaxPayload must not exceed the
  // hard maximum and no type ceiling may exceed MaxPayload.
  base::Result<Limits> normalized() const;
};

// 65536, 32768, 65536, 8192, 2048.
Limits DefaultLimits();

extern const base::Error ErrInvalidMagic;        // "protocol: invalid frame magic"
extern const base::Error ErrUnsupportedVersion;  // "protocol: unsupported frame version"
extern const base::Error ErrInvalidFrameType;    // "protocol: invalid frame type"
extern const base::Error ErrUnsupportedFlags;    // "protocol: unsupported frame flags"
extern const base::Error ErrInvalidStreamID;     // "protocol: invalid stream id"
extern const base::Error ErrInvalidPayload;      // "protocol: invalid frame payload"
extern const base::Error ErrPayloadTooLarge;     // "protocol: frame payload exceeds limit"

// Checks one frame about to be written (version 0 counts as 1) against the
// limits, and builds its header. The limits must be normalised.
base::Result<std::array<std::uint8_t, kHeaderSize>> EncodeHeader(std::uint8_t version, FrameType type,
                                                                  std::uint16_t flags, std::uint32_t streamID,
                                                                  std::size_t payloadLength, const Limits& limits);

// Parses and checks a received header: magic, version, reserved bits, then
// the length and type rules. Nothing about the payload is needed.
struct Header {
  std::uint8_t Version = 0;
  FrameType Type{};
  std::uint16_t Flags = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t Length = 0;
};
base::Result<Header> ParseHeader(std::span<const std::uint8_t, kHeaderSize> raw, const Limits& limits);

// Writes frames to a byte stream; one task at a time.
class Encoder {
 public:
  // A null stream or limits that do not normalise give an encoder whose every
  // write returns that construction error.
  Encoder(base::ByteStream* w, const Limits& limits);

  // Writes the header and payload as one gathered write.
  asio::awaitable<base::Result<void>> WriteFrame(const Frame& f);
  // The same, for a payload the caller keeps alive until the write returns.
  asio::awaitable<base::Result<void>> WriteFrame(std::uint8_t version, FrameType type, std::uint16_t flags,
                                                 std::uint32_t streamID, base::ByteView payload);

  const Limits& limits() const { return limits_; }
  const std::optional<base::Error>& constructionError() const { return err_; }

 private:
  base::ByteStream* w_;
  Limits limits_;
  std::optional<base::Error> err_;
};

// Where a payload goes, decided from its checked header before anything is
// allocated: a new buffer, a place the reader offers (exactly the payload's
// length), or nowhere (read and dropped, so a payload the reader would refuse
// costs no memory).
struct PayloadDestination {
  enum class Kind { Allocate, Place, Discard } kind = Kind::Allocate;
  std::span<std::uint8_t> place;
};

// Reads frames from bytes it is given; it does no I/O of its own. It says
// where the next bytes of the stream belong (the rest of a header, or the
// rest of a payload straight into its destination, with its own buffer for
// what follows), is told how many arrived there, and reports what it has:
//
//   for (;;) switch (*reader.Next()) {
//     case Step::NeedBytes: read into reader.NextSpace(), then reader.Received(n);
//     case Step::Header:    reader.Allocate(buffer), Place(span) or Discard();
//     case Step::Frame:     reader.TakeFrame();
//   }
//
// A header is checked completely before its payload's destination is asked
// for, so nothing is allocated for a frame that is refused.
class FrameReader {
 public:
  enum class Step { NeedBytes, Header, Frame };
  // Bytes go into `first`; once it is full, bytes that have already arrived
  // may go on into `then` (empty when they may not).
  struct Space {
    std::span<std::uint8_t> first;
    std::span<std::uint8_t> then;
  };

  // Limits that do not normalise give a reader whose every Next returns that
  // construction error.
  explicit FrameReader(const Limits& limits);

  // Takes what the bytes received so far give. A refused header is an error,
  // and stays the answer.
  base::Result<Step> Next();
  // After NeedBytes: where the next bytes go, and how many arrived there.
  Space NextSpace();
  void Received(std::size_t n);
  // After NeedBytes: copies the start of `in` into NextSpace(); the count taken.
  std::size_t Feed(base::ByteView in);
  // What the stream's end means here: ErrEOF between frames, ErrUnexpectedEOF
  // inside one.
  const base::Error& EndError() const;

  // After Header, until the frame is taken.
  const Header& header() const { return header_; }
  // The payload's destination. Allocate fails, keeping nothing, when the
  // buffer is not exactly the payload's length; Place needs a span of exactly
  // that length.
  base::Result<void> Allocate(base::Bytes buffer);
  void Place(std::span<std::uint8_t> place);
  void Discard();
  // After Frame: the frame, with Placed or Discarded set for a payload that
  // was placed or dropped. The reader goes on with the next header.
  Frame TakeFrame();
  // The length of an allocated payload still being read, else 0: what the
  // caller gives back when the stream fails under it.
  std::uint32_t Allocated() const { return phase_ == Phase::Payload && kind_ == Kind::Allocate ? header_.Length : 0; }
  // The stream failed under the reader: the frame being read is dropped and
  // every later Next gives `err`. Returns what Allocated() was, for the
  // caller to give back once.
  std::uint32_t Fail(base::Error err);

 private:
  enum class Phase { Header, Destination, Payload, Ready };
  using Kind = PayloadDestination::Kind;
  enum class Read { Buffer, Direct, Two };

  Limits limits_;
  std::optional<base::Error> err_;
  Phase phase_ = Phase::Header;
  std::array<std::uint8_t, kHeaderSize> raw_{};
  std::size_t rawHave_ = 0;
  Header header_;
  Kind kind_ = Kind::Allocate;
  base::Bytes payload_;
  std::span<std::uint8_t> dest_;  // an allocated payload or a place
  std::uint32_t have_ = 0;        // payload bytes taken
  // Bytes received beyond the current destination, not yet taken.
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  Read read_ = Read::Buffer;      // what the last NextSpace offered
  bool readingInPlace_ = false;   // the last payload was read in place
};

// Reads more of `stream` into `reader` (after NeedBytes); the end of the
// stream is the reader's EndError.
asio::awaitable<base::Result<void>> ReadMore(base::ByteStream& stream, FrameReader& reader);

// Reads one frame from `stream` through `reader`. `sink` decides where each
// payload goes:
//   PayloadDestination sink.Route(const Header&)    for a payload of 1 byte or more
//   base::Result<base::Bytes> sink.Allocate(std::uint32_t n)
//   void sink.Release(std::uint32_t n)
//   void sink.Arrived()                              optional
// Allocate is called after the header is checked; on any later failure
// Release(n) is called once. On success the caller owns the reservation of an
// allocated payload. A Place of the wrong length is allocated instead.
// Arrived, when the sink has it, is called after every read that brought
// bytes, also in the middle of a frame: across a slow path one frame may
// take longer to arrive than its reader may wait to hear from the peer.
template <typename Sink>
asio::awaitable<base::Result<Frame>> ReadFrame(base::ByteStream& stream, FrameReader& reader, Sink& sink) {
  using Kind = PayloadDestination::Kind;
  for (;;) {
    auto step = reader.Next();
    if (!step) co_return base::Fail(step.error());
    if (*step == FrameReader::Step::Frame) co_return reader.TakeFrame();
    if (*step == FrameReader::Step::NeedBytes) {
      if (auto ok = co_await ReadMore(stream, reader); !ok) {
        if (const auto n = reader.Fail(ok.error()); n > 0) sink.Release(n);
        co_return base::Fail(ok.error());
      }
      if constexpr (requires { sink.Arrived(); }) sink.Arrived();
      continue;
    }
    const std::uint32_t length = reader.header().Length;
    if (length > 0) {
      const PayloadDestination dst = sink.Route(reader.header());
      if (dst.kind == Kind::Discard) {
        reader.Discard();
        continue;
      }
      if (dst.kind == Kind::Place && dst.place.size() == length) {
        reader.Place(dst.place);
        continue;
      }
    }
    auto buffer = sink.Allocate(length);
    if (!buffer) co_return base::Fail(buffer.error());
    if (auto ok = reader.Allocate(std::move(*buffer)); !ok) {
      sink.Release(length);
      co_return base::Fail(ok.error());
    }
  }
}

// Reads frames from a byte stream with callbacks for their payloads; one task
// at a time. It must be the only reader of its stream.
class Decoder {
 public:
  using Allocate = std::function<base::Result<base::Bytes>(std::uint32_t n)>;
  using Release = std::function<void(std::uint32_t n)>;
  using Destination = PayloadDestination;
  using Route = std::function<Destination(FrameType type, std::uint32_t streamID, std::uint32_t n)>;

  Decoder(base::ByteStream* r, const Limits& limits);

  // Reads one frame. ErrEOF only when the stream ends before the first header
  // byte; ErrUnexpectedEOF inside a frame. The header is checked completely
  // before `allocate(length)` is called; on any later failure `release(length)`
  // is called once. On success the caller owns the payload's reservation.
  // With `route`, a non-empty payload it places or discards is read there or
  // dropped (nothing is allocated or released) and Frame::Placed or
  // Frame::Discarded says so.
  asio::awaitable<base::Result<Frame>> ReadFrameAllocated(const Allocate& allocate, const Release& release,
                                                          const Route& route = nullptr);

 private:
  base::ByteStream* r_;
  FrameReader reader_;
  std::optional<base::Error> err_;
};

}  // namespace korvane::protocol
