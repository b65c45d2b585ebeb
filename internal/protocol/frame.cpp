/*
 * Checks, builds and parses 16-byte frame headers and moves frames over a byte stream. Sending and
 * receiving share validateLength, so both directions apply the same rules to flags, stream id,
 * type and length. An Encoder turns a frame into a checked header and one gathered write, while a
 * Decoder passes its FrameReader to ReadFrame, which calls ReadMore whenever the reader needs
 * bytes. Construction errors are stored and returned by the later calls, before the stream is
 * touched.
 */
#include "internal/protocol/frame.hpp"


#include <fmt/format.h>

#include "internal/base/big_endian.hpp"

namespace korvane::protocol {

const base::Error ErrInvalidMagic("protocol: invalid frame magic");
const base::Error ErrUnsupportedVersion("protocol: unsupported frame version");
const base::Error ErrInvalidFrameType("protocol: invalid frame type");
const base::Error ErrUnsupportedFlags("protocol: unsupported frame flags");
const base::Error ErrInvalidStreamID("protocol: invalid stream id");
const base::Error ErrInvalidPayload("protocol: invalid frame payload");
const base::Error ErrPayloadTooLarge("protocol: frame payload exceeds limit");

namespace {

constexpr std::uint8_t kMagic0 = 0x4B;  // 'K'
constexpr std::uint8_t kMagic1 = 0x56;  // 'V'
// The length and type rules, in the order the wire format fixes.
base::Result<void> validateLength(FrameType type, std::uint32_t streamID, std::uint16_t flags, std::size_t length,
                                  const Limits& l) {
  // Flags are tested before the type, so a frame with both an unknown type and non-zero flags is
  // reported for its flags.
  if (flags != 0) return base::Fail(base::WithDetail(ErrUnsupportedFlags, fmt::format("0x{:x}", flags)));
  // The global limit comes before the ceiling of the type. With the defaults, 70000 data bytes
  // fail here against 65536, while 40000 pass here and fail the 32768 data ceiling after the
  // switch.
  if (length > l.MaxPayload) {
    return base::Fail(base::WithDetail(ErrPayloadTooLarge, fmt::format("{} > {}", length, l.MaxPayload)));
  }
  std::uint32_t ceiling = 0;
  switch (type) {
    case FrameType::Open:
      if (streamID == 0) return base::Fail(base::WithDetail(ErrInvalidStreamID, "open frame uses stream zero"));
      if (length == 0) return base::Fail(base::WithDetail(ErrInvalidPayload, "empty open metadata"));
      ceiling = l.MaxOpenPayload;
      break;
    case FrameType::Data:
      if (streamID == 0) return base::Fail(base::WithDetail(ErrInvalidStreamID, "data frame uses stream zero"));
      if (length == 0) return base::Fail(base::WithDetail(ErrInvalidPayload, "empty data frame"));
      ceiling = l.MaxDataPayload;
      break;
    case FrameType::Datagram:
      // Unlike open and data, a datagram has no minimum length, so an empty one is valid.
      if (streamID == 0) return base::Fail(base::WithDetail(ErrInvalidStreamID, "datagram frame uses stream zero"));
      ceiling = l.MaxDatagramPayload;
      break;
    case FrameType::Close:
    case FrameType::Error:
      // Two bytes are the least that can hold the code. The stream id is not restricted for these
      // two types, so stream zero is accepted.
      if (length < 2) {
        return base::Fail(base::WithDetail(ErrInvalidPayload, "close/error payload must contain a code"));
      }
      ceiling = l.MaxControlPayload;
      break;
    case FrameType::Ping:
    case FrameType::Pong:
      if (streamID != 0) {
        return base::Fail(base::WithDetail(ErrInvalidStreamID, "heartbeat frame uses non-zero stream"));
      }
      if (length != kHeartbeatPayload) {
        return base::Fail(base::WithDetail(
            ErrInvalidPayload, fmt::format("heartbeat payload is {} bytes, want {}", length, kHeartbeatPayload)));
      }
      ceiling = l.MaxControlPayload;
      break;
    case FrameType::Window:
      if (streamID == 0) return base::Fail(base::WithDetail(ErrInvalidStreamID, "window frame uses stream zero"));
      if (length != kWindowPayload) {
        return base::Fail(base::WithDetail(
            ErrInvalidPayload, fmt::format("window payload is {} bytes, want {}", length, kWindowPayload)));
      }
      ceiling = l.MaxControlPayload;
      break;
    // Reached for type bytes that match no enumerator, such as 0 or 9, which ParseHeader casts
    // without checking.
    default:
      return base::Fail(base::WithDetail(ErrInvalidFrameType, fmt::format("{}", static_cast<unsigned>(type))));
  }
  if (length > ceiling) {
    return base::Fail(
        base::WithDetail(ErrPayloadTooLarge, fmt::format("{} payload {} > {}", String(type), length, ceiling)));
  }
  return {};
}

base::Result<void> validateFrame(std::uint8_t version, FrameType type, std::uint32_t streamID, std::uint16_t flags,
                                 std::size_t length, const Limits& l) {
  if (version != kVersion) {
    return base::Fail(base::WithDetail(ErrUnsupportedVersion, fmt::format("got {}, want {}", version, kVersion)));
  }
  // This bound holds whatever limits the caller passes, and it keeps the length within the
  // header's 32-bit field.
  if (length > kHardMaxPayload) {
    return base::Fail(base::WithDetail(ErrPayloadTooLarge, fmt::format("{} > {}", length, kHardMaxPayload)));
  }
  return validateLength(type, streamID, flags, length, l);
}

// The stream is taken as a void pointer because it is only compared with null. A null stream is
// reported ahead of limits that do not normalise.
base::Result<Limits> constructionLimits(const void* stream, const Limits& limits, const char* nilText) {
  if (stream == nullptr) return base::Fail(base::Error(nilText));
  return limits.normalized();
}

}  // namespace

std::string String(FrameType t) {
  // There is no default label, so compilers can warn when a new enumerator lacks a name. A value
  // outside the enum, such as 9, leaves the switch and gives "unknown(9)".
  switch (t) {
    case FrameType::Open:
      return "open";
    case FrameType::Data:
      return "data";
    case FrameType::Datagram:
      return "datagram";
    case FrameType::Close:
      return "close";
    case FrameType::Ping:
      return "ping";
    case FrameType::Pong:
      return "pong";
    case FrameType::Error:
      return "error";
    case FrameType::Window:
      return "window";
  }
  return fmt::format("unknown({})", static_cast<unsigned>(t));
}

// The values follow the field order of Limits: global, data, datagram, open, control.
Limits DefaultLimits() { return Limits{65536, 32768, 65536, 8192, 2048}; }

base::Result<Limits> Limits::normalized() const {
  Limits d = DefaultLimits();
  // Works on a copy, so the limits it is called on stay unchanged and zero fields can be filled in
  // before the checks.
  Limits n = *this;
  if (n.MaxPayload == 0) n.MaxPayload = d.MaxPayload;
  if (n.MaxDataPayload == 0) n.MaxDataPayload = d.MaxDataPayload;
  if (n.MaxDatagramPayload == 0) n.MaxDatagramPayload = d.MaxDatagramPayload;
  if (n.MaxOpenPayload == 0) n.MaxOpenPayload = d.MaxOpenPayload;
  if (n.MaxControlPayload == 0) n.MaxControlPayload = d.MaxControlPayload;
  if (n.MaxPayload > kHardMaxPayload) {
    return base::Fail(base::WithDetail(
        ErrPayloadTooLarge,
        fmt::format("configured maximum {} exceeds hard maximum {}", n.MaxPayload, kHardMaxPayload)));
  }
  const std::pair<const char*, std::uint32_t> ceilings[] = {
      {"data", n.MaxDataPayload},
      {"datagram", n.MaxDatagramPayload},
      {"open", n.MaxOpenPayload},
      {"control", n.MaxControlPayload},
  };
  for (const auto& [name, value] : ceilings) {
    // Defaults are not scaled to a smaller global limit. Setting only MaxPayload to 16384 leaves
    // data at its default 32768, so the call fails on "data"; lowering the global limit means
    // setting the larger type ceilings as well.
    if (value > n.MaxPayload) {
      return base::Fail(base::Errorf("protocol: {} limit {} exceeds global limit {}", name, value, n.MaxPayload));
    }
  }
  return n;
}

base::Result<std::array<std::uint8_t, kHeaderSize>> EncodeHeader(std::uint8_t version, FrameType type,
                                                                  std::uint16_t flags, std::uint32_t streamID,
                                                                  std::size_t payloadLength, const Limits& limits) {
  if (version == 0) version = kVersion;
  if (auto ok = validateFrame(version, type, streamID, flags, payloadLength, limits); !ok) {
    return base::Fail(ok.error());
  }
  // Zero-initialising the array leaves the reserved bytes 14 and 15 at zero, which ParseHeader
  // insists on.
  std::array<std::uint8_t, kHeaderSize> h{};
  h[0] = kMagic0;
  h[1] = kMagic1;
  h[2] = version;
  h[3] = static_cast<std::uint8_t>(type);
  base::StoreBE16(&h[4], flags);
  base::StoreBE32(&h[6], streamID);
  // The cast cannot lose bits, because validateFrame has already refused lengths above
  // kHardMaxPayload.
  base::StoreBE32(&h[10], static_cast<std::uint32_t>(payloadLength));
  return h;
}

base::Result<Header> ParseHeader(std::span<const std::uint8_t, kHeaderSize> raw, const Limits& limits) {
  if (raw[0] != kMagic0 || raw[1] != kMagic1) return base::Fail(ErrInvalidMagic);
  Header h;
  h.Version = raw[2];
  if (h.Version != kVersion) {
    return base::Fail(base::WithDetail(ErrUnsupportedVersion, fmt::format("got {}, want {}", h.Version, kVersion)));
  }
  if (raw[14] != 0 || raw[15] != 0) return base::Fail(base::Error("protocol: reserved header bits are non-zero"));
  // The enum has a fixed 8-bit underlying type, so any byte can be held in it; validateLength
  // below refuses the unknown ones.
  h.Type = static_cast<FrameType>(raw[3]);
  h.Flags = base::LoadBE16(&raw[4]);
  h.StreamID = base::LoadBE32(&raw[6]);
  h.Length = base::LoadBE32(&raw[10]);
  // The length is not compared with kHardMaxPayload here, so that bound rests on the caller
  // passing normalised limits.
  if (auto ok = validateLength(h.Type, h.StreamID, h.Flags, h.Length, limits); !ok) return base::Fail(ok.error());
  return h;
}

// Keeps a raw pointer, so the stream must outlive the encoder's writes. When construction fails,
// the error goes to err_ and limits_ stays all zero.
Encoder::Encoder(base::ByteStream* w, const Limits& limits) : w_(w) {
  auto n = constructionLimits(w, limits, "protocol: nil writer");
  if (n) {
    limits_ = *n;
  } else {
    err_ = n.error();
  }
}

// Only a reference to the frame is held, so the caller must keep it alive until the awaited write
// has finished.
asio::awaitable<base::Result<void>> Encoder::WriteFrame(const Frame& f) {
  co_return co_await WriteFrame(f.Version, f.Type, f.Flags, f.StreamID, f.Payload);
}

asio::awaitable<base::Result<void>> Encoder::WriteFrame(std::uint8_t version, FrameType type, std::uint16_t flags,
                                                        std::uint32_t streamID, base::ByteView payload) {
  // This must stay ahead of any use of w_, which is null when construction failed for lack of a
  // stream.
  if (err_) co_return base::Fail(*err_);
  auto header = EncodeHeader(version, type, flags, streamID, payload.size(), limits_);
  if (!header) co_return base::Fail(header.error());
  // Both buffers only point at their bytes. The header is a local of this coroutine and so
  // survives the suspension; the payload belongs to the caller.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(*header), asio::buffer(payload.data(), payload.size())};
  // An empty payload is left out of the gathered write, so an empty datagram goes out as the 16
  // header bytes alone.
  co_return co_await w_->WriteAll(std::span<const asio::const_buffer>(bufs.data(), payload.empty() ? 1 : 2));
}

// Limits that do not normalise are the reader's own answer to every read.
Decoder::Decoder(base::ByteStream* r, const Limits& limits) : r_(r), reader_(limits) {
  // ReadFrameAllocated tests err_ before it uses the reader, so a null stream is reported even if
  // the limits are bad too.
  if (r == nullptr) err_ = base::Error("protocol: nil reader");
}

namespace {

// The decoder's callbacks as a sink for ReadFrame.
struct CallbackSink {
  // These are references, so the caller's callbacks must stay alive until the read that uses this
  // sink has completed.
  const Decoder::Allocate& allocate;
  const Decoder::Release& release;
  const Decoder::Route& route;

  PayloadDestination Route(const Header& h) const {
    // Without a route function the default destination applies, whose kind is Allocate.
    return route ? route(h.Type, h.StreamID, h.Length) : PayloadDestination{};
  }
  base::Result<base::Bytes> Allocate(std::uint32_t n) const { return allocate(n); }
  void Release(std::uint32_t n) const { release(n); }
};

}  // namespace

asio::awaitable<base::Result<Frame>> Decoder::ReadFrameAllocated(const Allocate& allocate, const Release& release,
                                                                  const Route& route) {
  if (err_) co_return base::Fail(*err_);
  // Calling an empty std::function throws, so both are required up front; route may be empty
  // because the sink tests it.
  if (!allocate || !release) co_return base::Fail(base::Error("protocol: incomplete payload allocator"));
  // The sink has no Arrived member, so ReadFrame compiles that notification out for decoders.
  CallbackSink sink{allocate, release, route};
  co_return co_await ReadFrame(*r_, reader_, sink);
}

// Performs a single read, which may bring less than the reader needs; ReadFrame loops and asks
// Next again.
asio::awaitable<base::Result<void>> ReadMore(base::ByteStream& stream, FrameReader& reader) {
  const auto space = reader.NextSpace();
  base::Result<std::size_t> got;
  // An empty second span means bytes past the first destination may not be taken yet, so the read
  // is confined to one buffer.
  if (space.then.empty()) {
    got = co_await stream.ReadSome(space.first);
  } else {
    got = co_await stream.ReadSomeTwo(space.first, space.then);
  }
  // Only the end of the stream is translated, since the reader knows whether it fell between
  // frames or inside one. Other errors pass through unchanged.
  if (!got) co_return base::Fail(base::Is(got.error(), base::ErrEOF) ? reader.EndError() : got.error());
  // The count refers to the space offered above, so no other NextSpace call may come between the
  // two.
  reader.Received(*got);
  co_return base::Result<void>{};
}

}  // namespace korvane::protocol
