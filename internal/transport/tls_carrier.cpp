#include "internal/transport/tls_carrier.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvane::transport {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
constexpr auto tupled = asio::as_tuple(use_awaitable);

NetAddr tcpAddr(const tcp::endpoint& ep) { return NetAddr::IP("tcp", ep.address(), ep.port()); }

std::pair<base::Context, base::CancelFunc> withOptionalTimeout(const base::Context& ctx,
                                                               std::chrono::nanoseconds timeout) {
  if (timeout > std::chrono::nanoseconds::zero()) {
    return base::WithTimeout(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
  }
  return base::WithCancel(ctx);
}

struct abortOnDone::State {
  Strand strand;
  base::Context ctx;
  std::function<void()> abort;
  bool done = false;  // on the strand
  std::optional<base::Error> fired;
};

abortOnDone::abortOnDone(const base::Context& ctx, Strand strand, std::function<void()> abort)
    : st_(std::make_shared<State>(State{std::move(strand), ctx, std::move(abort), false, std::nullopt})) {
  // The hook runs on whichever thread ends the context; the abort itself
  // must run on the strand that owns the socket.
  hook_.emplace(ctx, [st = std::weak_ptr<State>(st_)] {
    auto s = st.lock();
    if (!s) return;
    asio::post(s->strand, [s] {
      if (s->done) return;
      s->done = true;
      s->fired = s->ctx.Err();
      s->abort();
    });
  });
}

abortOnDone::~abortOnDone() {
  hook_.reset();
  st_->done = true;
}

std::optional<base::Error> abortOnDone::Fired() const { return st_->fired; }

namespace {

bool isEOF(const boost::system::error_code& ec) {
  // A peer that closes without close_notify ends the stream as cleanly as
  // one that sends it: the multiplexer above has its own framing.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Writes at most this much per TLS write, so that a gathered frame (header
// and payload) travels in one record run instead of one record per piece.
constexpr std::size_t kCoalesceBytes = 64 * 1024;

class tlsCarrier final : public Carrier {
 public:
  struct State : std::enable_shared_from_this<State> {
    State(Strand s, tcp::socket sock, std::shared_ptr<TLSContext> t)
        : strand(s), tls(std::move(t)), stream(std::move(sock), tls->Native()), readTimer(s), writeTimer(s) {}

    Strand strand;
    std::shared_ptr<TLSContext> tls;
    ssl::stream<tcp::socket> stream;
    NetAddr local, remote;
    std::atomic<bool> closed{false};

    std::mutex mu;  // guards the deadlines and the write timeout
    Deadline readDeadline{};
    Deadline writeDeadline{};
    std::chrono::nanoseconds writeTimeout{0};

    // On the strand.
    asio::steady_timer readTimer, writeTimer;
    std::uint64_t readGen = 0, writeGen = 0;
    bool readPending = false, writePending = false;
    bool readTimedOut = false, writeTimedOut = false;
    Deadline writeTimeoutDeadline{};  // of the pending write
    std::vector<std::uint8_t> coalesce;

    void closeNow() {
      closed = true;
      boost::system::error_code ec;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream.lowest_layer().close(ec);
      readTimer.cancel();
      writeTimer.cancel();
    }

    Deadline currentReadDeadline() {
      std::lock_guard lock(mu);
      return readDeadline;
    }

    static Deadline earlier(Deadline a, Deadline b) {
      if (a == Deadline{}) return b;
      if (b == Deadline{}) return a;
      return std::min(a, b);
    }

    // The write deadline and, when a write timeout is set, the point it
    // gives the write that starts now.
    Deadline startWrite() {
      std::lock_guard lock(mu);
      writeTimeoutDeadline = Deadline{};
      if (writeTimeout > std::chrono::nanoseconds::zero()) {
        writeTimeoutDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(writeTimeout);
      }
      return earlier(writeDeadline, writeTimeoutDeadline);
    }

    // Arms (or disarms) the timer that cuts a pending operation at its deadline.
    void arm(asio::steady_timer& timer, std::uint64_t& gen, Deadline d, bool read) {
      ++gen;
      timer.cancel();
      if (d == Deadline{}) return;
      timer.expires_at(d);
      timer.async_wait([self = shared_from_this(), g = gen, read](const boost::system::error_code& ec) {
        if (ec) return;
        if (read) {
          if (g != self->readGen || !self->readPending) return;
          self->readTimedOut = true;
        } else {
          if (g != self->writeGen || !self->writePending) return;
          self->writeTimedOut = true;
        }
        self->closeNow();
      });
    }

    asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
      auto self = shared_from_this();
      if (closed) co_return base::Fail(ErrClosed);
      if (buf.empty()) co_return std::size_t{0};
      Deadline d = currentReadDeadline();
      if (d != Deadline{} && d <= Clock::now()) co_return base::Fail(ErrDeadlineExceeded);
      readPending = true;
      arm(readTimer, readGen, d, true);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data(), buf.size()), tupled);
      readPending = false;
      ++readGen;
      readTimer.cancel();
      if (n > 0) co_return n;
      if (readTimedOut) co_return base::Fail(ErrDeadlineExceeded);
      if (closed) co_return base::Fail(ErrClosed);
      if (isEOF(ec)) co_return base::Fail(base::ErrEOF);
      co_return base::Fail(base::Errorf("tls: read: {}", ec.message()));
    }

    asio::awaitable<base::Result<void>> writeOne(asio::const_buffer b) {
      auto [ec, n] = co_await asio::async_write(stream, b, tupled);
      if (!ec) co_return base::Result<void>{};
      if (writeTimedOut) co_return base::Fail(ErrDeadlineExceeded);
      if (closed) co_return base::Fail(ErrClosed);
      co_return base::Fail(base::Errorf("tls: write: {}", ec.message()));
    }

    asio::awaitable<base::Result<void>> write(std::span<const asio::const_buffer> bufs) {
      auto self = shared_from_this();
      if (closed) co_return base::Fail(ErrClosed);
      Deadline d = startWrite();
      if (d != Deadline{} && d <= Clock::now()) co_return base::Fail(ErrDeadlineExceeded);
      writePending = true;
      arm(writeTimer, writeGen, d, false);
      base::Result<void> r;
      if (bufs.size() == 1) {
        r = co_await writeOne(bufs.front());
      } else {
        for (std::size_t i = 0; i < bufs.size() && r;) {
          // Small pieces are gathered into one buffer; a large piece goes alone.
          if (bufs[i].size() >= kCoalesceBytes) {
            r = co_await writeOne(bufs[i]);
            ++i;
            continue;
          }
          coalesce.clear();
          while (i < bufs.size() && bufs[i].size() < kCoalesceBytes &&
                 coalesce.size() + bufs[i].size() <= kCoalesceBytes) {
            const auto* p = static_cast<const std::uint8_t*>(bufs[i].data());
            coalesce.insert(coalesce.end(), p, p + bufs[i].size());
            ++i;
          }
          if (coalesce.empty()) {  // one piece that does not fit beside the others
            r = co_await writeOne(bufs[i]);
            ++i;
            continue;
          }
          r = co_await writeOne(asio::buffer(coalesce));
        }
      }
      writePending = false;
      ++writeGen;
      writeTimer.cancel();
      // A write cut short leaves a partial record behind: the stream cannot
      // go on, so it ends here.
      if (!r && !closed) closeNow();
      co_return r;
    }

    // The deadline of a pending operation changed: re-arm its timer.
    void rearm() {
      if (readPending) arm(readTimer, readGen, currentReadDeadline(), true);
      if (writePending) {
        Deadline d;
        {
          std::lock_guard lock(mu);
          d = earlier(writeDeadline, writeTimeoutDeadline);
        }
        arm(writeTimer, writeGen, d, false);
      }
    }
  };

  explicit tlsCarrier(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~tlsCarrier() override { Close(); }

  asio::any_io_executor GetExecutor() override { return st_->strand; }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (st_->strand.running_in_this_thread()) co_return co_await st_->read(buf);
    co_return co_await asio::co_spawn(st_->strand, st_->read(buf), use_awaitable);
  }

  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    if (st_->strand.running_in_this_thread()) co_return co_await st_->write(bufs);
    co_return co_await asio::co_spawn(st_->strand, st_->write(bufs), use_awaitable);
  }

  void SetWriteTimeout(std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(st_->mu);
    st_->writeTimeout = timeout;
  }

  void Close() override {
    if (st_->closed.exchange(true)) return;
    asio::post(st_->strand, [st = st_] { st->closeNow(); });
  }

  transport::Kind Kind() const override { return KindTLS; }
  NetAddr LocalAddr() const override { return st_->local; }
  NetAddr RemoteAddr() const override { return st_->remote; }

  base::Result<void> SetDeadline(Deadline t) override {
    {
      std::lock_guard lock(st_->mu);
      st_->readDeadline = t;
      st_->writeDeadline = t;
    }
    notify();
    return {};
  }
  base::Result<void> SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(st_->mu);
      st_->readDeadline = t;
    }
    notify();
    return {};
  }
  base::Result<void> SetWriteDeadline(Deadline t) override {
    {
      std::lock_guard lock(st_->mu);
      st_->writeDeadline = t;
    }
    notify();
    return {};
  }

 private:
  void notify() {
    asio::post(st_->strand, [st = st_] {
      if (!st->closed) st->rearm();
    });
  }

  std::shared_ptr<State> st_;
};

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshake(Strand strand, tcp::socket sock,
                                                                    std::shared_ptr<TLSContext> tls,
                                                                    base::Context ctx, std::string serverName) {
  const bool server = tls->Server();
  boost::system::error_code ec;
  NetAddr local, remote;
  if (auto ep = sock.local_endpoint(ec); !ec) local = tcpAddr(ep);
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = tcpAddr(ep);

  auto st = std::make_shared<tlsCarrier::State>(strand, std::move(sock), std::move(tls));
  st->local = local;
  st->remote = remote;
  SSL* native = st->stream.native_handle();
  HandshakeState hs;
  TLSContext::Attach(native, &hs);
  struct Detach {
    SSL* ssl;
    ~Detach() { TLSContext::Attach(ssl, nullptr); }
  } detach{native};

  if (!server) {
    if (serverName.empty()) co_return base::Fail(base::Error("tls: no server name to verify"));
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIPLiteral(serverName)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
        co_return base::Fail(base::Errorf("tls: invalid server address {}", serverName));
      }
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) != 1 ||
          SSL_set_tlsext_host_name(native, serverName.c_str()) != 1) {
        co_return base::Fail(base::Errorf("tls: invalid server name {}", serverName));
      }
    }
  }

  base::Result<void> outcome;
  {
    abortOnDone guard(ctx, strand, [st] { st->closeNow(); });
    auto [hec] = co_await st->stream.async_handshake(server ? ssl::stream_base::server : ssl::stream_base::client,
                                                     tupled);
    if (auto fired = guard.Fired()) {
      outcome = base::Fail(*fired);
    } else if (hec) {
      outcome = base::Fail(TLSContext::HandshakeError(hec, native, hs));
    } else {
      outcome = st->tls->CheckNegotiated(native);
    }
  }
  if (!outcome) {
    st->closeNow();
    co_return base::Fail(outcome.error());
  }
  co_return std::make_unique<tlsCarrier>(std::move(st));
}

}  // namespace korvane::transport
