#include "internal/transport/beast_stream.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace korvane::transport {

beastStream::beastStream(std::shared_ptr<base::ByteStream> lower, Strand strand)
    : strand_(strand), state_(std::make_shared<State>(State{std::move(lower), strand, std::nullopt})) {}

namespace {

// The error_code Beast understands for a stream failure; the failure itself
// is kept for the caller's message.
boost::system::error_code codeOf(const base::Error& err) {
  if (base::Is(err, base::ErrEOF)) return asio::error::eof;
  if (base::Is(err, ErrDeadlineExceeded)) return asio::error::timed_out;
  if (base::Is(err, ErrClosed)) return asio::error::operation_aborted;
  return asio::error::connection_reset;
}

}  // namespace

namespace {

// Beast's composed operations start the next read or write from inside the
// completion of the last one. When the stream below has bytes (or room) at
// hand, that completion comes inline, so a long message would nest one call
// per piece on the thread's stack until it overflows. Past a small depth the
// completion goes through the strand's queue instead, which unwinds it.
constexpr int kMaxInlineCompletions = 16;
thread_local int inlineCompletions = 0;

void complete(const Strand& strand, beastHandler h, boost::system::error_code ec, std::size_t n) {
  if (inlineCompletions >= kMaxInlineCompletions) {
    asio::post(strand, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    return;
  }
  ++inlineCompletions;
  std::move(h)(ec, n);
  --inlineCompletions;
}

// Runs one read of the stream below and completes Beast's handler with it.
asio::awaitable<void> readBelow(std::shared_ptr<beastStream::State> st, asio::mutable_buffer b, beastHandler h) {
  auto r = co_await st->lower->ReadSome(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
  boost::system::error_code ec;
  std::size_t n = 0;
  if (r) {
    n = *r;
  } else {
    st->lastError = r.error();
    ec = codeOf(r.error());
  }
  complete(st->strand, std::move(h), ec, n);
}

asio::awaitable<void> writeBelow(std::shared_ptr<beastStream::State> st, std::vector<asio::const_buffer> bufs,
                                 beastHandler h) {
  const std::size_t total = asio::buffer_size(bufs);
  auto r = co_await st->lower->WriteAll(bufs);
  boost::system::error_code ec;
  if (!r) {
    st->lastError = r.error();
    ec = codeOf(r.error());
  }
  complete(st->strand, std::move(h), ec, ec ? 0 : total);
}

}  // namespace

void beastStream::startRead(std::shared_ptr<State> st, asio::mutable_buffer b, beastHandler handler) {
  Strand strand = st->strand;
  // Detached: nobody's cancellation reaches the stream below. Closing it
  // ends the operation.
  asio::co_spawn(strand, readBelow(std::move(st), b, std::move(handler)), asio::detached);
}

void beastStream::startWrite(std::shared_ptr<State> st, std::vector<asio::const_buffer> bufs, beastHandler handler) {
  Strand strand = st->strand;
  // Never cut short: half a frame on the wire would leave the stream
  // unreadable. Closing the stream ends it.
  asio::co_spawn(strand, writeBelow(std::move(st), std::move(bufs), std::move(handler)), asio::detached);
}

}  // namespace korvane::transport
