#include "internal/transport/tls_carrier.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/socket_io.hpp"
#include "internal/base/tcp_acked.hpp"
#include "internal/transport/carrier_deadlines.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

Strand makeStrand(const asio::any_io_executor& ex) {
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return asio::make_strand(e->context());
  if (const auto* s = ex.target<Strand>()) return asio::make_strand(s->get_inner_executor().context());
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return makeStrand(s->get_inner_executor());
  // Every executor of these programs belongs to their io_context.
  std::fprintf(stderr, "transport: executor does not belong to an io_context\n");
  std::abort();
}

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

bool isEOF(const boost::system::error_code& ec) { return ec == asio::error::eof; }

// Encrypts at most this much per engine call, so that ciphertext is flushed
// to the socket in steps of about kFlushBytes.
constexpr std::size_t kCoalesceBytes = 64 * 1024;
// The largest record TLS carries.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Socket reads take up to this much ciphertext at once.
constexpr std::size_t kSocketReadBytes = 128 * 1024;
// Until the handshake is done, room for one whole record (16 KiB of text,
// 256 bytes of expansion and the header) is enough: a connection that never
// finishes its handshake costs no more.
constexpr std::size_t kHandshakeReadBytes = 17 * 1024;
// Ciphertext waiting for the socket is flushed once it reaches this much.
constexpr std::size_t kFlushBytes = 256 * 1024;

// The error text of a failed TLS operation, with OpenSSL's reason.
std::string sslFailure(int code) {
  return opensslError(code == SSL_ERROR_SYSCALL ? "unexpected end of stream" : "internal error");
}

// The engine's two byte queues. Ciphertext read from the socket waits in
// `in` and the engine takes it from there; what the engine writes is
// appended to `out`. Working on our own buffers spares a copy in each
// direction over OpenSSL's memory BIOs.
struct cipherBuffers {
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kHandshakeReadBytes);
  std::size_t inPos = 0, inEnd = 0;
  std::vector<std::uint8_t> out;

  // Room at the end of `in` for the next socket read.
  asio::mutable_buffer readSpace() {
    if (inPos == inEnd) {
      inPos = inEnd = 0;
    } else if (inPos > 0) {
      std::memmove(in.data(), in.data() + inPos, inEnd - inPos);
      inEnd -= inPos;
      inPos = 0;
    }
    return asio::buffer(in.data() + inEnd, in.size() - inEnd);
  }
  // Once the carrier exists, reads take large blocks.
  void grow() {
    if (in.size() < kSocketReadBytes) in.resize(kSocketReadBytes);
  }
};

int cipherWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  auto* c = static_cast<cipherBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  c->out.insert(c->out.end(), data, data + len);
  *written = len;
  return 1;
}

int cipherRead(BIO* b, char* data, std::size_t len, std::size_t* readBytes) {
  auto* c = static_cast<cipherBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (c->inPos == c->inEnd) {
    // Not the end of the stream: the socket has not delivered more yet.
    BIO_set_retry_read(b);
    *readBytes = 0;
    return 0;
  }
  const std::size_t n = std::min(len, c->inEnd - c->inPos);
  std::memcpy(data, c->in.data() + c->inPos, n);
  c->inPos += n;
  *readBytes = n;
  return 1;
}

long cipherCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<cipherBuffers*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(c->inEnd - c->inPos);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(c->out.size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int cipherCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* cipherMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvane cipher buffers");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, cipherWrite);
    BIO_meth_set_read_ex(m, cipherRead);
    BIO_meth_set_ctrl(m, cipherCtrl);
    BIO_meth_set_create(m, cipherCreate);
    return m;
  }();
  return method;
}

class tlsCarrier final : public Carrier {
 public:
  struct State : std::enable_shared_from_this<State> {
    State(Strand s, tcp::socket so, std::shared_ptr<base::ByteStream> lo, std::shared_ptr<TLSContext> t,
          tlsCarrierOptions o)
        : strand(s), tls(std::move(t)), sock(std::move(so)), lower(std::move(lo)), options(std::move(o)) {
      ssl = SSL_new(tls->Native().native_handle());
      if (ssl == nullptr) return;
      const BIO_METHOD* method = cipherMethod();
      bio = method == nullptr ? nullptr : BIO_new(method);
      if (bio == nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
        return;
      }
      BIO_set_data(bio, &buffers);
      SSL_set_bio(ssl, bio, bio);  // the SSL owns it from here
      if (!lower) {
        boost::system::error_code ec;
        sock.non_blocking(true, ec);
      }
    }
    ~State() {
      if (ssl != nullptr) SSL_free(ssl);
      if (options.onClose) options.onClose();
    }

    // Made once the state is shared: the timers cut the carrier through a
    // weak reference.
    void startTimers() {
      deadlines = std::make_shared<carrierDeadlines>(strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeNow();
      });
      if (!lower) {
        deadlines->WatchDelivered([weak = weak_from_this()]() -> std::uint64_t {
          auto self = weak.lock();
          return self && self->sock.is_open() ? base::TCPBytesAcked(self->sock.native_handle()) : 0;
        });
      } else if (options.delivered) {
        // The stream below (and the socket under it) lives as long as this
        // state does.
        deadlines->WatchDelivered([weak = weak_from_this()]() -> std::uint64_t {
          auto self = weak.lock();
          return self && !self->closed ? self->options.delivered() : 0;
        });
      }
    }
    // Whether the carrier watches its own writes: over a socket always, over
    // another stream when it can see that stream's bytes move.
    bool ownWriteTimeout() const { return !lower || static_cast<bool>(options.delivered); }

    Strand strand;
    std::shared_ptr<TLSContext> tls;
    // The TLS engine works on our buffers; the socket is read and written in
    // large blocks, so that a 16 KiB record does not cost a system call.
    // Over another byte stream (`lower`) the socket stays unopened.
    tcp::socket sock;
    std::shared_ptr<base::ByteStream> lower;
    tlsCarrierOptions options;
    cipherBuffers buffers;  // outlives the SSL (freed in the destructor body)
    SSL* ssl = nullptr;
    BIO* bio = nullptr;
    std::vector<std::uint8_t> sending;  // ciphertext on its way to the socket
    // Socket reads and writes are tried at once (the socket is in
    // non-blocking mode) and wait in the reactor only when they would block.
    base::InlineRun reads, writes;
    NetAddr local, remote;
    std::atomic<bool> closed{false};
    std::shared_ptr<carrierDeadlines> deadlines;
    std::vector<std::uint8_t> coalesce;

    // On the strand.
    void closeNow() {
      closed = true;
      if (lower) {
        lower->Close();
      } else {
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
      if (deadlines) deadlines->Stop();
      if (auto done = std::exchange(options.onClose, nullptr)) done();
    }

    asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf, std::span<std::uint8_t> then = {}) {
      auto self = shared_from_this();
      if (closed) co_return base::Fail(ErrClosed);
      if (buf.empty()) co_return std::size_t{0};
      if (!deadlines->BeginRead()) co_return base::Fail(ErrDeadlineExceeded);
      auto r = co_await readTLS(buf);
      deadlines->EndRead();
      if (r && *r == buf.size()) *r += takeDecrypted(then);
      if (r) co_return r;
      if (deadlines->ReadTimedOut()) co_return base::Fail(ErrDeadlineExceeded);
      if (closed) co_return base::Fail(ErrClosed);
      co_return r;
    }

    // Decrypts into `buf` what has already arrived, without waiting.
    std::size_t takeDecrypted(std::span<std::uint8_t> buf) {
      std::size_t n = 0;
      while (n < buf.size() && (SSL_pending(ssl) > 0 || buffers.inPos < buffers.inEnd)) {
        std::size_t more = 0;
        if (SSL_read_ex(ssl, buf.data() + n, buf.size() - n, &more) != 1) {
          ERR_clear_error();  // the next read meets the same condition again
          break;
        }
        n += more;
      }
      return n;
    }

    // Reads ciphertext from the byte stream below into the engine's queue.
    asio::awaitable<base::Result<void>> readLower() {
      auto space = buffers.readSpace();
      auto r = co_await lower->ReadSome(std::span(static_cast<std::uint8_t*>(space.data()), space.size()));
      if (!r) co_return base::Fail(r.error());
      buffers.inEnd += *r;
      co_return base::Result<void>{};
    }

    // Decrypts into `buf`, reading the socket as long as no whole record waits.
    asio::awaitable<base::Result<std::size_t>> readTLS(std::span<std::uint8_t> buf) {
      for (;;) {
        std::size_t n = 0;
        ERR_clear_error();  // SSL_get_error reads this thread's error queue
        int rc = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
        if (rc == 1) {
          // One call yields one record: take whatever else is already here,
          // so a large read costs one trip through the caller, not one per record.
          co_return n + takeDecrypted(buf.subspan(n));
        }
        int code = SSL_get_error(ssl, rc);
        if (code == SSL_ERROR_ZERO_RETURN) co_return base::Fail(base::ErrEOF);
        if (code != SSL_ERROR_WANT_READ) co_return base::Fail(base::Errorf("tls: read: {}", sslFailure(code)));
        if (lower) {
          if (auto r = co_await readLower(); !r) {
            // As over TCP: an end below without close_notify is a clean end.
            if (base::Is(r.error(), base::ErrEOF)) co_return base::Fail(base::ErrEOF);
            co_return base::Fail(base::WrapPrefix("tls: read", r.error()));
          }
          continue;
        }
        auto [ec, got] = co_await base::ReadSomeSoon(sock, buffers.readSpace(), reads);
        if (got == 0) {
          // A peer that closes TCP without close_notify ends the stream as
          // cleanly as one that sends it: the multiplexer has its own framing.
          if (isEOF(ec)) co_return base::Fail(base::ErrEOF);
          co_return base::Fail(base::Errorf("tls: read: {}", ec.message()));
        }
        buffers.inEnd += got;
      }
    }

    // Sends every byte of ciphertext the engine has produced. Reads never
    // write: what a read makes the engine say (an alert, a key update answer)
    // leaves with the next write.
    asio::awaitable<base::Result<void>> flush() {
      while (!buffers.out.empty()) {
        // A read may make the engine append (an alert, a key update answer)
        // while this write is under way: it goes to the other buffer.
        sending.swap(buffers.out);
        buffers.out.clear();
        std::optional<base::Error> failed;
        if (lower) {
          // The stream below never cuts a write short for its caller.
          asio::const_buffer b(sending.data(), sending.size());
          if (auto r = co_await lower->WriteAll(std::span(&b, 1)); !r) {
            failed = r.error();
          } else if (deadlines) {
            deadlines->Progress();
          }
        } else {
          // Never cut short by the caller's cancellation: a partial record
          // would end the stream. Close and the timeouts end it.
          auto [ec, sent] = co_await base::WriteAllSoon(sock, asio::buffer(sending), writes, /*cancellable=*/false);
          if (ec) failed = base::Error(ec.message());
        }
        sending.clear();
        if (failed) {
          if (deadlines && deadlines->WriteTimedOut()) co_return base::Fail(ErrDeadlineExceeded);
          if (closed) co_return base::Fail(ErrClosed);
          co_return base::Fail(base::WrapPrefix("tls: write", *failed));
        }
      }
      co_return base::Result<void>{};
    }

    // Encrypts `b` into the engine's output, flushing when enough has gathered.
    asio::awaitable<base::Result<void>> writeOne(asio::const_buffer b) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        std::size_t part = std::min(left, kCoalesceBytes);
        std::size_t n = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl, p, part, &n);
        if (rc != 1) co_return base::Fail(base::Errorf("tls: write: {}", sslFailure(SSL_get_error(ssl, rc))));
        p += n;
        left -= n;
        if (buffers.out.size() >= kFlushBytes) {
          if (auto r = co_await flush(); !r) co_return r;
        }
      }
      co_return base::Result<void>{};
    }

    asio::awaitable<base::Result<void>> write(std::span<const asio::const_buffer> bufs) {
      auto self = shared_from_this();
      if (closed) co_return base::Fail(ErrClosed);
      if (!deadlines->BeginWrite()) co_return base::Fail(ErrDeadlineExceeded);
      base::Result<void> r;
      if (bufs.size() == 1) {
        r = co_await writeOne(bufs.front());
      } else {
        // Cut the pieces into whole records: a run of full records that lies
        // inside one piece is encrypted in place; only a record that spans
        // pieces (a frame header and the payload around it) is gathered by
        // copying. Records stay full, and most bytes are never copied.
        std::size_t i = 0, off = 0;  // the next byte: bufs[i] at off
        while (r && i < bufs.size()) {
          const auto* p = static_cast<const std::uint8_t*>(bufs[i].data()) + off;
          const std::size_t left = bufs[i].size() - off;
          if (left >= kRecordBytes) {
            const std::size_t run = std::min(left - left % kRecordBytes, kCoalesceBytes);
            r = co_await writeOne(asio::buffer(p, run));
            off += run;
          } else {
            coalesce.clear();
            while (i < bufs.size() && coalesce.size() < kRecordBytes) {
              const auto* q = static_cast<const std::uint8_t*>(bufs[i].data()) + off;
              const std::size_t take = std::min(bufs[i].size() - off, kRecordBytes - coalesce.size());
              coalesce.insert(coalesce.end(), q, q + take);
              off += take;
              if (off == bufs[i].size()) {
                ++i;
                off = 0;
              }
            }
            r = co_await writeOne(asio::buffer(coalesce));
          }
          if (i < bufs.size() && off == bufs[i].size()) {
            ++i;
            off = 0;
          }
        }
      }
      if (r) r = co_await flush();
      deadlines->EndWrite();
      // A write cut short leaves a partial record behind: the stream cannot
      // go on, so it ends here.
      if (!r && !closed) closeNow();
      co_return r;
    }

    // Drives the handshake: whatever the engine has to say goes out first
    // (alerts included, so a refused peer learns why), then it is fed from the
    // socket until it completes or fails.
    asio::awaitable<base::Result<void>> handshake() {
      for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        std::string failure;
        if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) failure = sslFailure(code);
        if (auto f = co_await flush(); !f) co_return base::Fail(base::Errorf("tls: {}", f.error().Message()));
        if (code == SSL_ERROR_NONE) {
          buffers.grow();
          co_return base::Result<void>{};
        }
        if (code != SSL_ERROR_WANT_READ) {
          long vr = SSL_get_verify_result(ssl);
          if (vr != X509_V_OK) failure += fmt::format(": {}", X509_verify_cert_error_string(vr));
          co_return base::Fail(base::Errorf("tls: {}", failure));
        }
        if (lower) {
          if (auto r = co_await readLower(); !r) {
            co_return base::Fail(base::Errorf("tls: {}", base::Is(r.error(), base::ErrEOF) ? "EOF" : r.error().Message()));
          }
          continue;
        }
        auto [ec, got] = co_await sock.async_read_some(buffers.readSpace(), tupled);
        if (got == 0) co_return base::Fail(base::Errorf("tls: {}", isEOF(ec) ? "EOF" : ec.message()));
        buffers.inEnd += got;
      }
    }

    tlsSessionInfo info() const {
      tlsSessionInfo i;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) i.serverName = sni;
      const unsigned char* p = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl, &p, &len);
      if (p != nullptr) i.alpn.assign(reinterpret_cast<const char*>(p), len);
      if (X509* peer = SSL_get0_peer_certificate(ssl)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(peer, &der);
        if (n > 0) i.peerLeafDER.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
      }
      return i;
    }
  };

  explicit tlsCarrier(std::shared_ptr<State> st) : st_(std::move(st)), info_(st_->info()) {}
  ~tlsCarrier() override { Close(); }

  asio::any_io_executor GetExecutor() override { return st_->strand; }

  // A caller whose own executor is the carrier's strand runs the operation
  // in place. Being on the strand's thread is not enough: a coroutine of
  // another executor may be resumed there, and its later completions would
  // land off the strand.
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onOwnStrand(ex)) co_return co_await st_->read(buf);
    co_return co_await asio::co_spawn(st_->strand, st_->read(buf), use_awaitable);
  }

  asio::awaitable<base::Result<std::size_t>> ReadSomeTwo(std::span<std::uint8_t> first,
                                                         std::span<std::uint8_t> then) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onOwnStrand(ex)) co_return co_await st_->read(first, then);
    co_return co_await asio::co_spawn(st_->strand, st_->read(first, then), use_awaitable);
  }

  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onOwnStrand(ex)) co_return co_await st_->write(bufs);
    // Not bound to the caller's cancellation: a write cut short would lose
    // bytes or leave half a record on the wire.
    co_return co_await asio::co_spawn(st_->strand, st_->write(bufs),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
  }

  // Over another byte stream, the one that writes the socket bounds its own
  // writes by their progress; this carrier bounds its writes too when it
  // can see that progress (tlsCarrierOptions::delivered), whatever they wait
  // on below.
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override {
    if (st_->lower) st_->lower->SetWriteTimeout(timeout);
    if (st_->ownWriteTimeout()) st_->deadlines->SetWriteTimeout(timeout);
  }

  void Close() override { closeState(st_); }

  transport::Kind Kind() const override { return st_->options.kind; }
  NetAddr LocalAddr() const override { return st_->local; }
  NetAddr RemoteAddr() const override { return st_->remote; }

  base::Result<void> SetDeadline(Deadline t) override {
    st_->deadlines->SetDeadline(t);
    return {};
  }
  base::Result<void> SetReadDeadline(Deadline t) override {
    st_->deadlines->SetReadDeadline(t);
    return {};
  }
  base::Result<void> SetWriteDeadline(Deadline t) override {
    st_->deadlines->SetWriteDeadline(t);
    return {};
  }

  const tlsSessionInfo& Info() const { return info_; }
  std::function<std::uint64_t()> Delivered() const {
    return [weak = std::weak_ptr<State>(st_)]() -> std::uint64_t {
      auto st = weak.lock();
      return st && !st->lower && !st->closed && st->sock.is_open() ? base::TCPBytesAcked(st->sock.native_handle())
                                                                   : 0;
    };
  }
  std::function<void()> Closer() const {
    return [weak = std::weak_ptr<State>(st_)] {
      if (auto st = weak.lock()) closeState(st);
    };
  }

 private:
  static void closeState(const std::shared_ptr<State>& st) {
    if (st->closed.exchange(true)) return;
    asio::post(st->strand, [st] { st->closeNow(); });
  }

  bool onOwnStrand(const asio::any_io_executor& ex) const {
    const auto* s = ex.target<Strand>();
    return s != nullptr && *s == st_->strand;
  }

  std::shared_ptr<State> st_;
  // Fixed by the finished handshake.
  tlsSessionInfo info_;
};

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> handshakeState(std::shared_ptr<tlsCarrier::State> st,
                                                                      base::Context ctx, std::string serverName) {
  SSL* native = st->ssl;
  if (native == nullptr) {
    st->closeNow();
    co_return base::Fail(base::Error("tls: cannot create a TLS session"));
  }
  st->startTimers();
  HandshakeState hs;
  TLSContext::Attach(native, &hs);
  struct Detach {
    SSL* ssl;
    ~Detach() { TLSContext::Attach(ssl, nullptr); }
  } detach{native};

  auto fail = [&](base::Error err) {
    st->closeNow();
    return base::Fail(std::move(err));
  };
  if (st->tls->Server()) {
    SSL_set_accept_state(native);
  } else {
    SSL_set_connect_state(native);
    if (serverName.empty()) co_return fail(base::Error("tls: no server name to verify"));
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIPLiteral(serverName)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
        co_return fail(base::Errorf("tls: invalid server address {}", serverName));
      }
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) != 1 ||
          SSL_set_tlsext_host_name(native, serverName.c_str()) != 1) {
        co_return fail(base::Errorf("tls: invalid server name {}", serverName));
      }
    }
  }

  base::Result<void> outcome;
  {
    abortOnDone guard(ctx, st->strand, [st] { st->closeNow(); });
    outcome = co_await st->handshake();
    if (auto fired = guard.Fired()) {
      outcome = base::Fail(*fired);
    } else if (!outcome && hs.verifyErr) {
      outcome = base::Fail(*hs.verifyErr);
    } else if (outcome) {
      outcome = st->tls->CheckNegotiated(native);
    }
  }
  if (!outcome) co_return fail(outcome.error());
  co_return std::make_unique<tlsCarrier>(std::move(st));
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshake(Strand strand, tcp::socket sock,
                                                                    std::shared_ptr<TLSContext> tls,
                                                                    base::Context ctx, std::string serverName,
                                                                    tlsCarrierOptions options) {
  boost::system::error_code ec;
  NetAddr local, remote;
  if (auto ep = sock.local_endpoint(ec); !ec) local = tcpAddr(ep);
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = tcpAddr(ep);
  auto st = std::make_shared<tlsCarrier::State>(strand, std::move(sock), nullptr, std::move(tls), std::move(options));
  st->local = local;
  st->remote = remote;
  co_return co_await handshakeState(std::move(st), std::move(ctx), std::move(serverName));
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshakeOver(Strand strand,
                                                                        std::shared_ptr<base::ByteStream> lower,
                                                                        NetAddr local, NetAddr remote,
                                                                        std::shared_ptr<TLSContext> tls,
                                                                        base::Context ctx, std::string serverName,
                                                                        tlsCarrierOptions options) {
  auto st = std::make_shared<tlsCarrier::State>(strand, tcp::socket(strand), std::move(lower), std::move(tls),
                                                std::move(options));
  st->local = std::move(local);
  st->remote = std::move(remote);
  co_return co_await handshakeState(std::move(st), std::move(ctx), std::move(serverName));
}

std::optional<tlsSessionInfo> tlsInfoOf(const Carrier& carrier) {
  const auto* c = dynamic_cast<const tlsCarrier*>(&carrier);
  if (c == nullptr) return std::nullopt;
  return c->Info();
}

std::function<std::uint64_t()> tlsCarrierDelivered(Carrier& carrier) {
  auto* c = dynamic_cast<tlsCarrier*>(&carrier);
  if (c == nullptr) return {};
  return c->Delivered();
}

std::function<void()> tlsCarrierCloser(Carrier& carrier) {
  auto* c = dynamic_cast<tlsCarrier*>(&carrier);
  if (c == nullptr) return {};
  return c->Closer();
}

}  // namespace korvane::transport
