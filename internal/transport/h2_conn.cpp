#include "internal/transport/h2_conn.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::transport {

namespace {
// Read from the connection at once, and gathered into one write at most.
constexpr std::size_t kIOBytes = 64 * 1024;
// Input is handed to nghttp2 in pieces of at most this much, and no more of
// it while more than kMaxQueuedFrames frames wait to go out. Each request
// (even one the peer resets at once) queues an answer; a peer that sends a
// flood of them and reads nothing would otherwise have every answer queued
// at once: tens of megabytes per connection, and a GOAWAY stuck behind them.
constexpr std::size_t kRecvPiece = 16384;
constexpr std::size_t kMaxQueuedFrames = 256;
}  // namespace

std::vector<nghttp2_nv> h2Headers::NV() const {
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields_) {
    nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                            value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

std::string h2Error(int code) { return nghttp2_strerror(code); }

int submitSplitSettings(nghttp2_session* session, std::uint32_t streamWindow, std::uint32_t maxStreams) {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384},
  };
  return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

h2Conn::h2Conn(Strand strand, std::shared_ptr<base::ByteStream> lower)
    : strand_(strand), lower_(std::move(lower)), sendProgress_(strand) {}

h2Conn::~h2Conn() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (lower_) lower_->Close();
}

void h2Conn::Start() {
  // Each loop is spawned through a function object that holds the
  // connection: it first runs later, when its caller may have dropped it.
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
  Flush();
}

void h2Conn::Flush() {
  if (ended_ || sending_) return;
  sending_ = true;
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->sendLoop(); }, asio::detached);
}

void h2Conn::End(std::optional<base::Error> why) {
  if (ended_) return;
  ended_ = true;
  sendProgress_.cancel();
  lower_->Close();
  onEnd(why);
}

bool h2Conn::backedUp() const {
  return sending_ && nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames;
}

asio::awaitable<void> h2Conn::readLoop() {
  std::vector<std::uint8_t> buf(kIOBytes);
  while (!ended_) {
    auto n = co_await lower_->ReadSome(buf);
    if (ended_) co_return;
    if (!n) {
      End(base::Is(n.error(), base::ErrEOF) ? std::nullopt : std::optional<base::Error>(n.error()));
      co_return;
    }
    for (std::size_t off = 0; off < *n;) {
      if (nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames) {
        Flush();
        while (backedUp()) {
          sendProgress_.expires_at(asio::steady_timer::time_point::max());
          (void)co_await sendProgress_.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ended_) co_return;
        }
      }
      const std::size_t piece = std::min(kRecvPiece, *n - off);
      const auto rv = nghttp2_session_mem_recv(session_, buf.data() + off, piece);
      if (ended_) co_return;
      if (rv < 0) {
        End(base::Errorf("http2: {}", h2Error(static_cast<int>(rv))));
        co_return;
      }
      off += piece;
    }
    Flush();
  }
}

asio::awaitable<void> h2Conn::sendLoop() {
  for (;;) {
    out_.clear();
    while (out_.size() < kIOBytes) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (ended_) co_return;
      if (n < 0) {
        sending_ = false;
        End(base::Errorf("http2: {}", h2Error(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (out_.empty()) break;
    asio::const_buffer b(out_.data(), out_.size());
    auto w = co_await lower_->WriteAll(std::span(&b, 1));
    if (ended_) co_return;
    sendProgress_.cancel();
    if (!w) {
      sending_ = false;
      End(w.error());
      co_return;
    }
  }
  sending_ = false;
  sendProgress_.cancel();
  // Nothing more to read or say: a GOAWAY was exchanged and every stream is done.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    End(std::nullopt);
    co_return;
  }
  onSendIdle();
}

}  // namespace korvane::transport
