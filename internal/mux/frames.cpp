/*
 * Assembles frames into a gathered write and converts heartbeat payloads and receive limits.
 * AddData cuts bytes into frames and passes each to Add, which encodes the header but only points
 * at the payload, so the caller must keep those bytes alive until the write is done.
 */
#include "internal/mux/frames.hpp"

#include <algorithm>

#include "internal/protocol/metadata.hpp"

namespace korvane::mux {

using protocol::FrameType;

bool GatheredFrames::Add(FrameType type, std::uint32_t id, std::span<const std::uint8_t> payload,
                         const protocol::Limits& limits) {
  if (headers.size() == headers.capacity()) return false;
  auto h = protocol::EncodeHeader(protocol::kVersion, type, 0, id, payload.size(), limits);
  // Both refusals come before the first change, so a failed Add needs no undoing.
  if (!h) return false;
  headers.push_back(*h);
  bufs.push_back(asio::buffer(headers.back()));
  // An empty payload adds a header alone, so pieces are not simply twice the frames.
  if (!payload.empty()) bufs.push_back(asio::buffer(payload.data(), payload.size()));
  bytes += protocol::kHeaderSize + payload.size();
  payloadBytes += payload.size();
  return true;
}

bool GatheredFrames::AddData(std::uint32_t id, std::span<const std::uint8_t> data, const protocol::Limits& limits) {
  const std::size_t frames = headers.size(), pieces = bufs.size(), total = bytes, payload = payloadBytes;
  // With a limit of 1000, 2500 bytes become frames of 1000, 1000 and 500; empty data adds none and
  // succeeds.
  for (std::size_t off = 0; off < data.size(); off += limits.MaxDataPayload) {
    if (!Add(FrameType::Data, id, data.subspan(off, std::min<std::size_t>(limits.MaxDataPayload, data.size() - off)),
             limits)) {
      // Shrinking keeps the capacity, so buffers of earlier frames still point at valid headers.
      headers.resize(frames);
      bufs.resize(pieces);
      bytes = total;
      payloadBytes = payload;
      return false;
    }
  }
  return true;
}

HeartbeatPayload PingPayload(std::uint64_t seq, std::uint64_t monoNanos) {
  HeartbeatPayload p{};
  base::StoreBE64(p.data(), seq);
  base::StoreBE64(p.data() + 8, monoNanos);
  return p;
}

Heartbeat ParseHeartbeat(std::span<const std::uint8_t> payload) {
  return {base::LoadBE64(payload.data()), base::LoadBE64(payload.data() + 8)};
}

protocol::Limits ReceiveLimits(const protocol::Limits& local) {
  protocol::Limits l;
  l.MaxPayload = protocol::kHardMaxPayload;
  l.MaxDataPayload = protocol::kHardMaxPayload;
  l.MaxDatagramPayload = protocol::kHardMaxPayload;
  // Local configuration can raise this ceiling but not lower it.
  l.MaxOpenPayload = std::max<std::uint32_t>(local.MaxOpenPayload, protocol::kMaxOpenMetadataBytes);
  // The largest control payload any peer writes is a close with the longest
  // message.
  l.MaxControlPayload = std::max<std::uint32_t>(local.MaxControlPayload, 2 + protocol::kMaxCloseMessageBytes);
  return l;
}

}  // namespace korvane::mux
