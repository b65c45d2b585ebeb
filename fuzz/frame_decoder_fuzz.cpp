// The frame reader over a stream of arbitrary bytes, read in pieces of a size
// the input chooses, with every payload's reservation accounted for: what the
// reader reserves it releases or hands over, and nothing else.
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_target.hpp"
#include "internal/protocol/frame.hpp"
#include "internal/protocol/memory_stream_for_test.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(frame_decoder) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] * 97;
  const bool routed = data[1] & 1;
  const bool wide = data[1] & 2;
  boost::asio::io_context io;
  protocol::testing::MemoryStream stream(io.get_executor(), base::Bytes(data + 2, data + size), chunk);
  protocol::Limits limits;
  if (wide) limits = {protocol::kHardMaxPayload, protocol::kHardMaxPayload, protocol::kHardMaxPayload, 8192, 2048};
  protocol::Decoder decoder(&stream, limits);
  std::int64_t reserved = 0;
  protocol::Decoder::Allocate allocate = [&](std::uint32_t n) -> base::Result<base::Bytes> {
    // Announced lengths are not trusted with memory: large ones fail here,
    // as a full receive budget would.
    if (n > (1u << 20)) return base::Fail(base::Error("budget"));
    reserved += n;
    return base::Bytes(n);
  };
  protocol::Decoder::Release release = [&](std::uint32_t n) { reserved -= n; };
  base::Bytes place(70000);
  protocol::Decoder::Route route = [&](protocol::FrameType, std::uint32_t id,
                                       std::uint32_t n) -> protocol::Decoder::Destination {
    using Kind = protocol::Decoder::Destination::Kind;
    if (id % 3 == 1) return {Kind::Discard, {}};
    if (id % 3 == 2 && n <= place.size()) return {Kind::Place, std::span(place).first(n)};
    return {};
  };
  for (int frames = 0; frames < 256; ++frames) {
    auto f = protocol::testing::RunSync(io, decoder.ReadFrameAllocated(allocate, release, routed ? route : nullptr));
    if (!f) break;
    if (f->Placed + f->Discarded > 0 && !f->Payload.empty()) std::abort();
    reserved -= static_cast<std::int64_t>(f->Payload.size());
  }
  if (reserved != 0) std::abort();
  return 0;
}
