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

// Reads frames from a byte stream; one task at a time. Buffers reads, so it
// must be the only reader of its stream.
class Decoder {
 public:
  using Allocate = std::function<base::Result<base::Bytes>(std::uint32_t n)>;
  using Release = std::function<void(std::uint32_t n)>;
  // Where a payload goes, decided from its checked header before anything
  // is allocated: a new buffer, a place the reader offers (exactly the
  // payload's length), or nowhere (read and dropped, so a payload the reader
  // would refuse costs no memory).
  struct Destination {
    enum class Kind { Allocate, Place, Discard } kind = Kind::Allocate;
    std::span<std::uint8_t> place;
  };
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

  const Limits& limits() const { return limits_; }

 private:
  asio::awaitable<base::Result<void>> readExact(std::span<std::uint8_t> out, bool atFrameStart);

  base::ByteStream* r_;
  Limits limits_;
  std::optional<base::Error> err_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool readingInPlace_ = false;  // the last payload was read in place
  std::vector<std::uint8_t> sink_;  // where discarded payloads are read
};

}  // namespace korvane::protocol
