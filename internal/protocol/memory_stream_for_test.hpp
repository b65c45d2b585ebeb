// In-memory byte streams for the codec tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio.hpp>

#include "internal/base/byte_stream.hpp"

namespace korvane::protocol::testing {

namespace asio = boost::asio;

// Serves reads from fixed bytes, at most `chunk` bytes a call, then ErrEOF;
// collects writes.
class MemoryStream : public base::ByteStream {
 public:
  explicit MemoryStream(asio::any_io_executor ex, base::Bytes in = {}, std::size_t chunk = 1 << 20)
      : ex_(std::move(ex)), in_(std::move(in)), chunk_(chunk) {}

  asio::any_io_executor GetExecutor() override { return ex_; }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    reads++;
    if (bringNothing()) co_return std::size_t{0};
    if (pos_ >= in_.size()) co_return base::Fail(base::ErrEOF);
    std::size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Up to `chunk` bytes per call, going on into `then` once `first` is full.
  asio::awaitable<base::Result<std::size_t>> ReadSomeTwo(std::span<std::uint8_t> first,
                                                         std::span<std::uint8_t> then) override {
    reads++;
    twoReads++;
    if (bringNothing()) co_return std::size_t{0};
    if (pos_ >= in_.size()) co_return base::Fail(base::ErrEOF);
    std::size_t n = std::min({first.size(), in_.size() - pos_, chunk_});
    std::memcpy(first.data(), in_.data() + pos_, n);
    pos_ += n;
    if (n == first.size()) {
      std::size_t m = std::min({then.size(), in_.size() - pos_, chunk_ - n});
      std::memcpy(then.data(), in_.data() + pos_, m);
      pos_ += m;
      n += m;
    }
    co_return n;
  }
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    writes++;
    for (const auto& b : bufs) {
      auto p = static_cast<const std::uint8_t*>(b.data());
      out.insert(out.end(), p, p + b.size());
    }
    co_return base::Result<void>{};
  }
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  void Close() override {}

  base::Bytes out;
  int writes = 0;
  int reads = 0;  // of either kind
  int twoReads = 0;
  // Every other read brings no byte, as a stream that has heard its peer
  // but has nothing whole to hand on yet.
  bool emptyReads = false;

 private:
  bool bringNothing() {
    if (!emptyReads) return false;
    lastEmpty_ = !lastEmpty_;
    return lastEmpty_;
  }
  bool lastEmpty_ = false;
  asio::any_io_executor ex_;
  base::Bytes in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Runs one awaitable to completion on a private io_context.
template <typename T>
T RunSync(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*result);
}

}  // namespace korvane::protocol::testing
