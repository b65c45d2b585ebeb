// Carrier admission messages as they arrive from a peer: the first input byte
// picks the message type and how many bytes each read returns, the rest is
// the stream (length headers and JSON bodies, possibly several frames).
#include <algorithm>

#include <boost/asio.hpp>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/common/admission.hpp"
#include "internal/protocol/memory_stream_for_test.hpp"

using namespace korvane;
namespace asio = boost::asio;

namespace {

template <typename Message>
asio::awaitable<void> readAll(base::ByteStream& s) {
  // A well-formed stream may hold several frames; stop at the first error.
  for (int i = 0; i < 8; i++) {
    Message m;
    if (!co_await app::common::readAdmission(s, m)) co_return;
  }
}

}  // namespace

KORVANE_FUZZ_TARGET(admission) {
  if (size < 1) return 0;
  const std::size_t chunk = std::max<std::size_t>(1, (data[0] >> 2) * 97);
  asio::io_context io;
  protocol::testing::MemoryStream stream(io.get_executor(), base::Bytes(data + 1, data + size), chunk);
  asio::awaitable<void> run = [&]() -> asio::awaitable<void> {
    switch (data[0] % 4) {
      case 0: return readAll<app::common::admissionHello>(stream);
      case 1: return readAll<app::common::admissionChallenge>(stream);
      case 2: return readAll<app::common::admissionResponse>(stream);
      default: return readAll<app::common::admissionAck>(stream);
    }
  }();
  asio::co_spawn(io, std::move(run), asio::detached);
  io.run();
  return 0;
}
