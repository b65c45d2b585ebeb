// The multiplexer's frames as bytes, without any I/O: gathered carrier writes
// built from headers and payloads where they lie, and the fixed-size payloads
// of window, ping and pong frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "internal/base/big_endian.hpp"
#include "internal/protocol/frame.hpp"

namespace korvane::mux {

namespace asio = boost::asio;

// Frames per gathered carrier write.
inline constexpr std::size_t kMaxBatchFrames = 256;
// Bytes per gathered carrier write: a ping or a window frame waits behind at
// most this much, which a slow carrier must still move within the write
// timeout.
inline constexpr std::size_t kMaxBatchBytes = 256 << 10;

// The pieces of one gathered carrier write: each frame's header, then its
// payload where it lies. The buffers point into `headers`, which therefore
// never grows beyond the capacity it was made with.
struct GatheredFrames {
  explicit GatheredFrames(std::size_t maxFrames) {
    headers.reserve(maxFrames);
    bufs.reserve(2 * maxFrames);
  }
  void Clear() {
    headers.clear();
    bufs.clear();
    bytes = payloadBytes = 0;
  }
  // False, adding nothing, when the encoder refuses the frame or no room is left.
  bool Add(protocol::FrameType type, std::uint32_t id, std::span<const std::uint8_t> payload,
           const protocol::Limits& limits);
  // Data as frames of at most limits.MaxDataPayload; all of them or none.
  bool AddData(std::uint32_t id, std::span<const std::uint8_t> data, const protocol::Limits& limits);
  std::size_t Frames() const { return headers.size(); }

  std::vector<std::array<std::uint8_t, protocol::kHeaderSize>> headers;
  std::vector<asio::const_buffer> bufs;
  std::size_t bytes = 0;         // headers and payloads
  std::size_t payloadBytes = 0;  // payloads alone
};

// A window frame's payload: the credit increment.
using WindowPayload = std::array<std::uint8_t, protocol::kWindowPayload>;
// A ping's payload: its sequence number and the sender's monotonic time,
// which the pong echoes.
using HeartbeatPayload = std::array<std::uint8_t, protocol::kHeartbeatPayload>;
HeartbeatPayload PingPayload(std::uint64_t seq, std::uint64_t monoNanos);
struct Heartbeat {
  std::uint64_t Seq = 0;
  std::uint64_t MonoNanos = 0;
};
// The payload has been checked to be kHeartbeatPayload bytes long.
Heartbeat ParseHeartbeat(std::span<const std::uint8_t> payload);

// What this side accepts from a peer: a peer built with any valid
// configuration may send frames up to these ceilings; local limits bound
// only what this side sends and buffers.
protocol::Limits ReceiveLimits(const protocol::Limits& local);

}  // namespace korvane::mux
