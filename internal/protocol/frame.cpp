#include "internal/protocol/frame.hpp"

#include <algorithm>
#include <cstring>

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
// Bytes the decoder asks the stream for at once; a frame larger than this is
// read straight into its payload buffer.
constexpr std::size_t kReadBuffer = 64 * 1024;
// The rest of a payload at least this large is read in place, together with
// at most kReadBehind bytes of what follows (the next header and the start of
// its payload): most payload bytes then never pass through the buffer.
constexpr std::size_t kReadInPlace = 4 * 1024;
constexpr std::size_t kReadBehind = 4 * 1024;

// The length and type rules, in the order the wire format fixes.
base::Result<void> validateLength(FrameType type, std::uint32_t streamID, std::uint16_t flags, std::size_t length,
                                  const Limits& l) {
  if (flags != 0) return base::Fail(base::WithDetail(ErrUnsupportedFlags, fmt::format("0x{:x}", flags)));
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
      if (streamID == 0) return base::Fail(base::WithDetail(ErrInvalidStreamID, "datagram frame uses stream zero"));
      ceiling = l.MaxDatagramPayload;
      break;
    case FrameType::Close:
    case FrameType::Error:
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
  if (length > kHardMaxPayload) {
    return base::Fail(base::WithDetail(ErrPayloadTooLarge, fmt::format("{} > {}", length, kHardMaxPayload)));
  }
  return validateLength(type, streamID, flags, length, l);
}

base::Result<Limits> constructionLimits(const void* stream, const Limits& limits, const char* nilText) {
  if (stream == nullptr) return base::Fail(base::Error(nilText));
  return limits.normalized();
}

}  // namespace

std::string String(FrameType t) {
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

Limits DefaultLimits() { return Limits{65536, 32768, 65536, 8192, 2048}; }

base::Result<Limits> Limits::normalized() const {
  Limits d = DefaultLimits();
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
  std::array<std::uint8_t, kHeaderSize> h{};
  h[0] = kMagic0;
  h[1] = kMagic1;
  h[2] = version;
  h[3] = static_cast<std::uint8_t>(type);
  base::StoreBE16(&h[4], flags);
  base::StoreBE32(&h[6], streamID);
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
  h.Type = static_cast<FrameType>(raw[3]);
  h.Flags = base::LoadBE16(&raw[4]);
  h.StreamID = base::LoadBE32(&raw[6]);
  h.Length = base::LoadBE32(&raw[10]);
  if (auto ok = validateLength(h.Type, h.StreamID, h.Flags, h.Length, limits); !ok) return base::Fail(ok.error());
  return h;
}

Encoder::Encoder(base::ByteStream* w, const Limits& limits) : w_(w) {
  auto n = constructionLimits(w, limits, "protocol: nil writer");
  if (n) {
    limits_ = *n;
  } else {
    err_ = n.error();
  }
}

asio::awaitable<base::Result<void>> Encoder::WriteFrame(const Frame& f) {
  co_return co_await WriteFrame(f.Version, f.Type, f.Flags, f.StreamID, f.Payload);
}

asio::awaitable<base::Result<void>> Encoder::WriteFrame(std::uint8_t version, FrameType type, std::uint16_t flags,
                                                        std::uint32_t streamID, base::ByteView payload) {
  if (err_) co_return base::Fail(*err_);
  auto header = EncodeHeader(version, type, flags, streamID, payload.size(), limits_);
  if (!header) co_return base::Fail(header.error());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(*header), asio::buffer(payload.data(), payload.size())};
  co_return co_await w_->WriteAll(std::span<const asio::const_buffer>(bufs.data(), payload.empty() ? 1 : 2));
}

Decoder::Decoder(base::ByteStream* r, const Limits& limits) : r_(r) {
  auto n = constructionLimits(r, limits, "protocol: nil reader");
  if (n) {
    limits_ = *n;
  } else {
    err_ = n.error();
  }
}

// Fills `out` from the buffer and the stream. At a frame start, an end of
// stream before the first byte is the clean ErrEOF; anywhere else it is
// ErrUnexpectedEOF.
asio::awaitable<base::Result<void>> Decoder::readExact(std::span<std::uint8_t> out, bool atFrameStart) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ < end_) {
      std::size_t n = std::min(end_ - pos_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    std::size_t want = out.size() - done;
    base::Result<std::size_t> got;
    if (want >= kReadBuffer) {
      // Large payloads bypass the buffer: one copy less.
      got = co_await r_->ReadSome(out.subspan(done));
      if (got) done += *got;
    } else if (!atFrameStart && want >= kReadInPlace) {
      if (buf_.empty()) buf_.resize(kReadBuffer);
      got = co_await r_->ReadSomeTwo(out.subspan(done), std::span<std::uint8_t>(buf_.data(), kReadBehind));
      if (got) {
        const std::size_t behind = *got > want ? *got - want : 0;
        done += *got - behind;
        pos_ = 0;
        end_ = behind;
        readingInPlace_ = true;
      }
    } else {
      if (buf_.empty()) buf_.resize(kReadBuffer);
      // While large payloads are read in place, a header is read with little
      // behind it, so the payload after it is not pulled into the buffer.
      const std::size_t ask = atFrameStart && readingInPlace_ ? kReadBehind : buf_.size();
      readingInPlace_ = false;
      got = co_await r_->ReadSome(std::span<std::uint8_t>(buf_.data(), ask));
      if (got) {
        pos_ = 0;
        end_ = *got;
      }
    }
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) {
        co_return base::Fail(atFrameStart && done == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
      }
      co_return base::Fail(got.error());
    }
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<Frame>> Decoder::ReadFrameAllocated(const Allocate& allocate, const Release& release,
                                                                  const Route& route) {
  if (err_) co_return base::Fail(*err_);
  if (!allocate || !release) co_return base::Fail(base::Error("protocol: incomplete payload allocator"));

  std::array<std::uint8_t, kHeaderSize> raw{};
  if (auto ok = co_await readExact(raw, true); !ok) co_return base::Fail(ok.error());
  auto h = ParseHeader(raw, limits_);
  if (!h) co_return base::Fail(h.error());

  if (route && h->Length > 0) {
    const auto dst = route(h->Type, h->StreamID, h->Length);
    const bool placed = dst.kind == Destination::Kind::Place && dst.place.size() == h->Length;
    if (placed || dst.kind == Destination::Kind::Discard) {
      if (placed) {
        if (auto ok = co_await readExact(dst.place, false); !ok) co_return base::Fail(ok.error());
      } else {
        // Dropped in pieces through one small buffer: a refused payload of
        // any announced size costs no allocation.
        if (sink_.empty()) sink_.resize(16384);
        for (std::uint32_t left = h->Length; left > 0;) {
          const auto k = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(sink_.size()));
          if (auto ok = co_await readExact(std::span(sink_).first(k), false); !ok) co_return base::Fail(ok.error());
          left -= k;
        }
      }
      if (auto ok = validateFrame(h->Version, h->Type, h->StreamID, h->Flags, h->Length, limits_); !ok) {
        co_return base::Fail(ok.error());
      }
      Frame f{h->Version, h->Type, h->Flags, h->StreamID, {}};
      (placed ? f.Placed : f.Discarded) = h->Length;
      co_return f;
    }
  }

  auto buf = allocate(h->Length);
  if (!buf) co_return base::Fail(buf.error());
  if (buf->size() != h->Length) {
    release(h->Length);
    co_return base::Fail(base::Error("protocol: payload allocator returned an invalid buffer length"));
  }
  if (h->Length > 0) {
    if (auto ok = co_await readExact(*buf, false); !ok) {
      release(h->Length);
      co_return base::Fail(ok.error());
    }
  }
  if (auto ok = validateFrame(h->Version, h->Type, h->StreamID, h->Flags, buf->size(), limits_); !ok) {
    release(h->Length);
    co_return base::Fail(ok.error());
  }
  co_return Frame{h->Version, h->Type, h->Flags, h->StreamID, std::move(*buf)};
}

}  // namespace korvane::protocol
