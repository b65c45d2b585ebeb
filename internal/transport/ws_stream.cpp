/*
 * Turns a Beast WebSocket over a lower byte stream into a carrier that is read and written as
 * plain bytes. wsAccept and wsConnect build a State, start its deadlines, run the handshake under
 * the context and only then wrap the State in a wsView. ReadSome and WriteAll bring their work
 * onto the State's strand, where a failed operation is translated by failure(). A passed deadline,
 * an ended context and an overdue closing handshake act through drop(), which closes the lower
 * stream so that a pending operation returns. Close may come from another thread, so it marks the
 * State closed first and posts the rest.
 */
#include "internal/transport/ws_stream.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/base/text.hpp"
#include "internal/transport/beast_stream.hpp"
#include "internal/transport/carrier_deadlines.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

// Beast ends a WebSocket by tearing its stream down: ours is closed at once
// (a TLS stream below sends nothing more either way).
void teardown(boost::beast::role_type, beastStream& s, boost::system::error_code& ec) {
  s.Close();
  // Cleared so that Beast takes the teardown as a success and reports the WebSocket's own result.
  ec = {};
}

// What Beast calls to drop the connection outright.
void beast_close_socket(beastStream& s) { s.Close(); }

// Closes the stream at once, so nothing is left to wait for, and completes through the stream's
// executor.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, beastStream& s, TeardownHandler&& handler) {
  s.Close();
  // Posted instead of called here: an asynchronous operation must not run its handler inside the
  // call that starts it, or Beast would be re-entered halfway through its own step.
  asio::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

namespace {

using asio::use_awaitable;
// Operations on the WebSocket are never cut by a caller's cancellation:
// Beast would drop the connection, and half a frame would leave it
// unreadable. Close and the deadlines end them.
auto uncut() { return asio::bind_cancellation_slot(asio::cancellation_slot(), tupled); }

// How long a closing handshake may take before the connection is dropped.
constexpr std::chrono::seconds kCloseWait{1};
// Masked writes (the client's) go out in pieces of at most this much.
constexpr std::size_t kMaxWriteBuffer = 256 * 1024;

// Tells Beast's WebSocket errors (closed, message too big, upgrade declined) from those of the
// layers below by comparing categories; the code used to get the category does not matter.
bool isWebSocketError(const boost::system::error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

}  // namespace

// Shared by the view, the running coroutines and the pending handlers, so it can outlive the view
// until the last of them ends. It must be owned by a shared_ptr, since its methods call
// shared_from_this().
struct wsView::State : std::enable_shared_from_this<State> {
  State(Strand s, std::shared_ptr<base::ByteStream> lower, wsViewOptions o)
      : strand(s), ws(beastStream(std::move(lower), s)), options(std::move(o)), closeTimer(s) {
    ws.binary(true);
    // One async_write then gives one frame, however long, instead of a run of frames the size of
    // the write buffer.
    ws.auto_fragment(false);
    ws.read_message_max(static_cast<std::uint64_t>(options.maxMessageBytes));
    // Beast refuses a write buffer under 8 bytes, hence the lower bound. A limit of 131072 gives a
    // buffer of 131072; a limit of 1048576 is held to 262144.
    ws.write_buffer_bytes(std::clamp<std::size_t>(static_cast<std::size_t>(options.maxMessageBytes), 8, kMaxWriteBuffer));
    // Beast's handshake and idle timeouts and its keep-alive pings are off: the context bounds the
    // handshake, the deadlines bound reads and writes, and closeTimer bounds the close.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
  }
  // Covers a State that goes without drop() having run; drop() empties the callback, so it cannot
  // run a second time here.
  ~State() {
    if (options.onClose) options.onClose();
  }

  // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
  // State. The weak pointer also avoids a cycle, as the State owns the deadlines. Call it before
  // any read or write: they use the deadlines without a null check.
  void startTimers() {
    deadlines = std::make_shared<carrierDeadlines>(strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drop();
    });
  }

  Strand strand;
  websocket::stream<beastStream> ws;
  wsViewOptions options;
  std::string subprotocol;
  std::shared_ptr<carrierDeadlines> deadlines;
  // No new read or write starts once this is set. It is atomic because Close and Closer set it off
  // the strand, ahead of the work they post.
  std::atomic<bool> closed{false};
  // On the strand.
  bool closing = false;
  // Set once the lower stream has been closed, whereas `closing` is already set when a closing
  // handshake begins.
  bool dropped = false;
  asio::steady_timer closeTimer;

  // The connection goes at once, without a closing handshake. On the strand.
  void drop() {
    closed = true;
    closing = true;
    // Several paths may end here for one connection, such as the close timer and the finished
    // handshake; the later ones stop at this line.
    if (dropped) return;
    dropped = true;
    ws.next_layer().Close();
    // The waiting handler then gets an error and lets go of the State it holds.
    closeTimer.cancel();
    if (deadlines) deadlines->Stop();
    // The callback is taken out before it runs, so neither a nested call nor the destructor can
    // run it again.
    if (auto done = std::exchange(options.onClose, nullptr)) done();
  }

  // Sends a close with `code` and `reason` and drops the connection once the
  // peer has answered or a second has passed. On the strand.
  void startClose(std::uint16_t code, std::string reason) {
    closed = true;
    // The guard is `closing`, not `closed`: Close has set `closed` before this runs, and testing
    // that would skip the handshake.
    if (closing) return;
    closing = true;
    if (deadlines) deadlines->Stop();
    // The timer is armed before the close is sent, so a peer that never answers cannot hold the
    // connection open. Whichever handler comes first drops it.
    closeTimer.expires_after(kCloseWait);
    closeTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->drop();
    });
    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                   [self = shared_from_this()](const boost::system::error_code&) { self->drop(); });
  }

  base::Error failure(const boost::system::error_code& ec, bool reading, std::string_view what) {
    // Asked first because a passed deadline ends the operation through drop(), which sets
    // `closed`; the next test would then report ErrClosed instead of the timeout.
    if (reading ? deadlines->ReadTimedOut() : deadlines->WriteTimedOut()) return ErrDeadlineExceeded;
    // Our own close explains whatever the lower layer reports after it.
    if (closed && !isWebSocketError(ec)) return ErrClosed;
    if (ec == websocket::error::closed) {
      const auto& reason = ws.reason();
      // Status 1000 or 1001 is an orderly end, but only for a reader. A write that meets the same
      // close gets an error, as its bytes were not all taken, and so does a read that meets 1008.
      if (reading && (reason.code == websocket::close_code::normal || reason.code == websocket::close_code::going_away)) {
        return base::ErrEOF;
      }
      return base::Errorf("websocket: closed by the peer with status {} and reason {}", static_cast<int>(reason.code),
                          base::Quote(std::string_view(reason.reason.data(), reason.reason.size())));
    }
    if (ec == websocket::error::message_too_big) return base::Error("websocket: message exceeds the read limit");
    if (dropped && !ws.next_layer().LastError()) return ErrClosed;
    if (auto err = ws.next_layer().LastError(); err && !isWebSocketError(ec)) {
      // The lower stream ended with no close frame before it, so the data may be cut short and
      // must not look like a clean end.
      if (base::Is(*err, base::ErrEOF)) return base::ErrUnexpectedEOF;
      return base::WrapPrefix(fmt::format("websocket: {}", what), *err);
    }
    if (closed) return ErrClosed;
    return base::Errorf("websocket: {}: {}", what, ec.message());
  }

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    // Keeps the State alive while the coroutine is suspended, even if the view is destroyed
    // meanwhile.
    auto self = shared_from_this();
    if (closed) co_return base::Fail(ErrClosed);
    // Must come before the loop, which takes a result of zero bytes for an empty message and would
    // read again.
    if (buf.empty()) co_return std::size_t{0};
    if (!deadlines->BeginRead()) co_return base::Fail(ErrDeadlineExceeded);
    boost::system::error_code ec;
    std::size_t n = 0;
    do {
      // An empty message gives nothing: read on to the next.
      std::tie(ec, n) = co_await ws.async_read_some(asio::buffer(buf.data(), buf.size()), uncut());
    } while (!ec && n == 0 && !ws.got_text());
    deadlines->EndRead();
    // Tested after the loop so that an empty text message is caught too. Bytes already placed in
    // `buf` are not reported to the caller.
    if (!ec && ws.got_text()) {
      startClose(kWSCloseUnsupportedData, "");
      co_return base::Fail(base::Error("websocket: text message where only binary messages may come"));
    }
    if (!ec) co_return n;
    auto err = failure(ec, true, "read");
    // After an orderly end `closed` stays false, so a later Close still gets through and leads to
    // onClose.
    if (!base::Is(err, base::ErrEOF)) drop();
    co_return base::Fail(std::move(err));
  }

  // Cuts the buffers into messages without copying: each message is a list of slices of the
  // caller's memory, which must stay valid until this returns. One BeginWrite and EndWrite pair
  // spans all the messages, and with no bytes to send none goes out.
  asio::awaitable<base::Result<void>> write(std::span<const asio::const_buffer> bufs) {
    auto self = shared_from_this();
    if (closed) co_return base::Fail(ErrClosed);
    if (!deadlines->BeginWrite()) co_return base::Fail(ErrDeadlineExceeded);
    const auto limit = static_cast<std::size_t>(options.maxMessageBytes);
    std::vector<asio::const_buffer> message;
    std::size_t i = 0, off = 0;  // the next byte: bufs[i] at off
    boost::system::error_code ec;
    // With a limit of 131072 and buffers of 100000 and 50000 bytes, the first message takes 100000
    // + 31072 and the second the remaining 18928.
    for (;;) {
      message.clear();
      std::size_t room = limit;
      while (i < bufs.size() && room > 0) {
        const std::size_t take = std::min(room, bufs[i].size() - off);
        if (take > 0) message.push_back(asio::buffer(bufs[i] + off, take));
        off += take;
        room -= take;
        // Also steps over empty buffers, which add no slice; without it the inner loop would not
        // move on.
        if (off == bufs[i].size()) {
          ++i;
          off = 0;
        }
      }
      if (message.empty()) break;
      std::size_t n = 0;
      std::tie(ec, n) = co_await ws.async_write(message, uncut());
      if (ec) break;
    }
    deadlines->EndWrite();
    if (!ec) co_return base::Result<void>{};
    auto err = failure(ec, false, "write");
    // Some messages may be out already and the caller does not learn how many, so the byte stream
    // cannot be resumed.
    drop();
    co_return base::Fail(std::move(err));
  }
};

wsView::wsView(std::shared_ptr<State> st) : st_(std::move(st)) {}
wsView::~wsView() { Close(); }

asio::any_io_executor wsView::GetExecutor() { return st_->strand; }

namespace {

// True when the coroutine's executor is this very strand. An executor of another type gives a null
// target and counts as elsewhere.
bool onStrand(const asio::any_io_executor& ex, const Strand& strand) {
  const auto* s = ex.target<Strand>();
  return s != nullptr && *s == strand;
}

}  // namespace

asio::awaitable<base::Result<std::size_t>> wsView::ReadSome(std::span<std::uint8_t> buf) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (onStrand(ex, st_->strand)) co_return co_await st_->read(buf);
  // Runs the read on the strand and resumes the caller on its own executor.
  co_return co_await asio::co_spawn(st_->strand, st_->read(buf), use_awaitable);
}

asio::awaitable<base::Result<void>> wsView::WriteAll(std::span<const asio::const_buffer> bufs) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (onStrand(ex, st_->strand)) {
    // A cancelled caller must not make the await itself throw with part of
    // the bytes sent.
    const bool prior = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto r = co_await st_->write(bufs);
    // The setting belongs to the whole chain of awaiting coroutines, so leaving it changed would
    // alter how the caller reacts to cancellation.
    co_await asio::this_coro::throw_if_cancelled(prior);
    co_return r;
  }
  co_return co_await asio::co_spawn(st_->strand, st_->write(bufs),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

// The stream below writes the socket and measures the writes' progress: a
// message here is only ever waiting for it, and may be far longer than what
// a slow path moves within the timeout.
void wsView::SetWriteTimeout(std::chrono::nanoseconds timeout) { st_->ws.next_layer().Lower().SetWriteTimeout(timeout); }

void wsView::Close() {
  // The first call wins; repeated calls, and the destructor after an explicit Close, post nothing.
  // The posted handler holds the State, so the close still finishes once the view is gone.
  if (st_->closed.exchange(true)) return;
  asio::post(st_->strand, [st = st_] {
    if (st->options.closeHandshake) {
      st->startClose(kWSCloseNormal, "");
    } else {
      st->drop();
    }
  });
}

// Holds the State weakly, so keeping the returned function does not keep the connection alive;
// called after the State is gone, it does nothing.
std::function<void()> wsView::Closer() const {
  return [weak = std::weak_ptr<State>(st_)] {
    auto st = weak.lock();
    if (!st || st->closed.exchange(true)) return;
    asio::post(st->strand, [st] {
      if (st->options.closeHandshake) {
        st->startClose(kWSCloseNormal, "");
      } else {
        st->drop();
      }
    });
  };
}

transport::Kind wsView::Kind() const { return st_->options.kind; }
NetAddr wsView::LocalAddr() const { return st_->options.local; }
NetAddr wsView::RemoteAddr() const { return st_->options.remote; }

// No null check is needed here or in the next two: wsAccept and wsConnect call startTimers before
// they build a view.
base::Result<void> wsView::SetDeadline(Deadline t) {
  st_->deadlines->SetDeadline(t);
  return {};
}
base::Result<void> wsView::SetReadDeadline(Deadline t) {
  st_->deadlines->SetReadDeadline(t);
  return {};
}
base::Result<void> wsView::SetWriteDeadline(Deadline t) {
  st_->deadlines->SetWriteDeadline(t);
  return {};
}

const std::string& wsView::Subprotocol() const { return st_->subprotocol; }

// Takes the steps of startClose, but lets the caller wait for the end. If a close is already under
// way it returns at once, without waiting for that one.
asio::awaitable<void> wsView::CloseWith(std::uint16_t code, std::string reason) {
  auto st = st_;
  st->closed = true;
  if (st->closing) co_return;
  st->closing = true;
  st->deadlines->Stop();
  st->closeTimer.expires_after(kCloseWait);
  st->closeTimer.async_wait([st](const boost::system::error_code& ec) {
    if (!ec) st->drop();
  });
  // Ends with the peer's answer, or with an error when the timer's drop() closes the stream under
  // it.
  co_await st->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), uncut());
  st->drop();
}

asio::awaitable<base::Result<std::unique_ptr<wsView>>> wsAccept(Strand strand, std::shared_ptr<base::ByteStream> lower,
                                                               const httpHead& req, std::string subprotocol,
                                                               wsViewOptions options, base::Context ctx) {
  auto st = std::make_shared<wsView::State>(strand, std::move(lower), std::move(options));
  st->startTimers();
  // The decorator holds its own copy of the name, since the parameter is moved into the State
  // after the handshake.
  st->ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.erase(http::field::server);
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  http::request<http::empty_body> beastReq;
  beastReq.method_string(req.method);
  beastReq.target(req.target);
  beastReq.version(req.version);
  // insert, unlike set, keeps fields that share a name.
  for (const auto& [name, value] : req.fields) beastReq.insert(name, value);

  boost::system::error_code ec;
  std::optional<base::Error> fired;
  {
    // The scope ties the guard to the handshake alone; its result is copied out before the guard
    // goes.
    abortOnDone guard(ctx, strand, [st] { st->drop(); });
    std::tie(ec) = co_await st->ws.async_accept(beastReq, uncut());
    fired = guard.Fired();
  }
  // `fired` counts even when the accept succeeded, because the guard's callback drops the
  // connection. It also outranks `ec`, which may be no more than the result of that drop.
  if (fired || ec) {
    auto err = fired ? *fired : st->failure(ec, false, "accept");
    st->drop();
    co_return base::Fail(std::move(err));
  }
  st->subprotocol = std::move(subprotocol);
  co_return std::make_unique<wsView>(std::move(st));
}

asio::awaitable<base::Result<std::unique_ptr<wsView>>> wsConnect(Strand strand, std::shared_ptr<base::ByteStream> lower,
                                                                std::string host, std::string target,
                                                                std::string subprotocol, wsViewOptions options,
                                                                base::Context ctx, int* status) {
  // Set first, so that failures with no answer from the server leave 0.
  if (status != nullptr) *status = 0;
  auto st = std::make_shared<wsView::State>(strand, std::move(lower), std::move(options));
  st->startTimers();
  st->ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  websocket::response_type res;
  boost::system::error_code ec;
  std::optional<base::Error> fired;
  {
    abortOnDone guard(ctx, strand, [st] { st->drop(); });
    std::tie(ec) = co_await st->ws.async_handshake(res, host, target, uncut());
    fired = guard.Fired();
  }
  if (fired || ec) {
    // A WebSocket error means an answer came that was not a valid upgrade.
    if (status != nullptr && !fired && isWebSocketError(ec)) *status = static_cast<int>(res.result_int());
    // A 403 answer gives status 403 and the "answered HTTP 403" text; a 101 with a wrong accept
    // key gives status 101 and the text from failure().
    base::Error err = fired ? *fired
                            : ec == websocket::error::upgrade_declined
                                  ? base::Errorf("websocket: the server answered HTTP {} instead of switching protocols",
                                                 res.result_int())
                                  : st->failure(ec, false, "handshake");
    st->drop();
    co_return base::Fail(std::move(err));
  }
  // Without this field in the answer the subprotocol stays empty, even though one was offered.
  if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) st->subprotocol = std::string(it->value());
  co_return std::make_unique<wsView>(std::move(st));
}

}  // namespace korvane::transport
