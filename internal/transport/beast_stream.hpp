// A base::ByteStream as the asynchronous stream that Beast's HTTP and
// WebSocket code reads and writes. Included only by the translation units
// that use Beast; everything else sees ByteStreams and Carriers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

using beastHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// Every operation runs on `strand`, the stream's executor, which must also
// be the executor of whoever drives Beast over it.
class beastStream {
 public:
  using executor_type = Strand;

  beastStream(std::shared_ptr<base::ByteStream> lower, Strand strand);

  executor_type get_executor() const noexcept { return strand_; }
  base::ByteStream& Lower() const { return *state_->lower; }
  // The failure behind the last error_code this stream reported.
  std::optional<base::Error> LastError() const { return state_->lastError; }
  void Close() const { state_->lower->Close(); }

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [st = state_](auto handler, asio::mutable_buffer b) { startRead(st, b, beastHandler(std::move(handler))); },
        token, first);
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    std::vector<asio::const_buffer> bufs;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::const_buffer(*it).size() > 0) bufs.emplace_back(*it);
    }
    return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [st = state_](auto handler, std::vector<asio::const_buffer> b) {
          startWrite(st, std::move(b), beastHandler(std::move(handler)));
        },
        token, std::move(bufs));
  }

 public:
  struct State {
    std::shared_ptr<base::ByteStream> lower;
    Strand strand;
    std::optional<base::Error> lastError;  // on the strand
  };

 private:
  // A read of at least one byte; the whole of `bufs` written.
  static void startRead(std::shared_ptr<State> st, asio::mutable_buffer b, beastHandler handler);
  static void startWrite(std::shared_ptr<State> st, std::vector<asio::const_buffer> bufs, beastHandler handler);

  Strand strand_;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::transport
