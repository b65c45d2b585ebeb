// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "internal/pairing/exchange_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/accept_retry.hpp"
#include "internal/base/client_hello_gate.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/ip_address.hpp"
#include "internal/base/peer_source.hpp"
#include "internal/identity/openssl_error.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/proof.hpp"

namespace korvane::pairing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

const base::Error ErrListenAddressInUse("address already in use");
using tcp = asio::ip::tcp;
using Clock = std::chrono::system_clock;

namespace {

// The ALPN wire list: one protocol, length-prefixed.
const std::string kALPNWire = std::string(1, static_cast<char>(kPairALPN.size())) + std::string(kPairALPN);

// Posts work to the io_context while it exists. Context hooks may run on any
// thread and after the serving loop has ended; they reach the loop only
// through here.
class Mailbox {
 public:
  explicit Mailbox(asio::io_context* ioc) : ioc_(ioc) {}
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (ioc_ != nullptr) asio::post(*ioc_, std::move(fn));
  }
  void Close() {
    std::lock_guard lock(mu_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mu_;
  asio::io_context* ioc_;
};

bool acceptsPurpose(const ExchangeServer& s, const Record& r) {
  if (!r.ValidPurpose()) return false;
  if (!s.RecoveryPairID.empty()) return r.Purpose == kRecoverExistingPair && r.ExistingPairID == s.RecoveryPairID;
  return r.Purpose.empty();
}


// The temporary certificate of a record, checked against the hub key.
base::Result<Certificate> serverCertificate(const identity::NodeIdentity* hub, const Record& r) {
  if (hub == nullptr || r.TLSCertificate.empty() || r.TLSServerName.empty() ||
      !base::ConstantTimeEqual(r.HubKeyHash, hub->PublicHash())) {
    return base::Fail(base::Error("pair TLS certificate state is invalid"));
  }
  auto der = base::DecodeBase64URL(r.TLSCertificate);
  if (!der || der->empty() || der->size() > kMaxCertificateDER) {
    return base::Fail(base::Error("pair TLS certificate encoding is invalid"));
  }
  Certificate cert = ParseCertificateDER(*der);
  if (!cert || X509_check_host(cert.get(), r.TLSServerName.data(), r.TLSServerName.size(), 0, nullptr) != 1) {
    identity::ClearOpenSSLErrors();
    return base::Fail(base::Error("pair TLS certificate is invalid"));
  }
  auto key = CertificateEd25519Key(cert.get());
  if (!key || !base::ConstantTimeEqual(identity::PublicKeyHash(*key), hub->PublicHash())) {
    return base::Fail(base::Error("pair TLS certificate key binding is invalid"));
  }
  return cert;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

base::Result<tcp::endpoint> resolveListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long portNumber = 0;
  try {
    std::size_t used = 0;
    portNumber = std::stoul(port, &used);
    if (used != port.size() || portNumber > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("address {}: invalid port", address));
  }
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(portNumber));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<std::uint16_t>(portNumber));
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return base::Fail(base::Errorf("lookup {}: {}", host, ec.message()));
  return results.begin()->endpoint();
}

struct Conn {
  Conn(tcp::socket socket, ssl::context& tls, std::string source)
      : stream(std::move(socket), tls), firstMessage(stream.get_executor()), source(std::move(source)) {}
  PairTLSStream stream;
  // Closes the socket unless the handshake and the first message are done
  // in time.
  asio::steady_timer firstMessage;
  std::string source;  // the per-source cap's key
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Guarded by the server's mutex: whether the exchange has reached its
  // token's consumption, and whether a stop has aborted it before that.
  bool consuming = false;
  bool aborted = false;
};

// One ListenAndServe run.
class Serving {
 public:
  Serving(const ExchangeServer& settings, const base::Context& callerCtx)
      : s_(settings),
        callerCtx_(callerCtx),
        mailbox_(std::make_shared<Mailbox>(&ioc_)),
        acceptor_(ioc_),
        tls_(ssl::context::tls_server),
        signer_(settings.HubIdentity->Signer()) {}

  base::Result<void> Run(std::string_view address);

 private:
  base::Result<void> setupTLS();
  static int onServerName(SSL* ssl, int* alert, void* arg);
  static int onALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg);
  asio::awaitable<void> acceptLoop();
  void enqueue(tcp::socket socket, std::string source);
  void dropOneQueued();
  bool holdsSilent();
  void admitQueued();
  void dropQueued();
  bool atSourceCap(const std::string& source) const;
  void admit(tcp::socket socket, std::string source);
  asio::awaitable<void> connectionTask(std::shared_ptr<Conn> conn, std::uint64_t id,
                                       std::shared_ptr<base::ClientHelloGate::Place> place);
  asio::awaitable<bool> handle(std::shared_ptr<Conn> conn, base::ClientHelloGate::Place& place);
  asio::awaitable<void> sendError(Conn& conn, std::string_view code);
  void stopListening();
  void stopAfterSuccess();
  void armFirstMessageDeadline(const std::shared_ptr<Conn>& conn);

  // Runs `fn` on the blocking pool (file locks and syncs, the issue
  // callback) and resumes on the network thread with its result. The timer
  // only parks this coroutine: the pool's completion cancels it, posted to
  // the network thread, which cannot run before the wait has begun.
  //
  // `fn` is taken by reference and copied here, outside any co_await
  // expression: GCC 12 destroys temporaries of a co_await full-expression
  // twice.
  template <typename R>
  asio::awaitable<R> runBlocking(const std::function<R()>& call) {
    std::function<R()> fn = call;
    auto exec = co_await asio::this_coro::executor;
    auto done = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
    auto result = std::make_shared<std::optional<R>>();
    asio::post(pool_, [exec, done, result, fn = std::move(fn)]() mutable {
      *result = fn();
      asio::post(exec, [done] { done->cancel(); });
    });
    while (!result->has_value()) {
      (void)co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(**result);
  }

  const ExchangeServer& s_;
  base::Context callerCtx_;
  asio::io_context ioc_;
  std::shared_ptr<Mailbox> mailbox_;
  tcp::acceptor acceptor_;
  // Wakes the accept loop when a slot frees or the listener stops; also
  // times its pauses after temporary accept failures.
  asio::steady_timer acceptWake_{ioc_};
  ssl::context tls_;
  identity::NodeSigner signer_;
  asio::thread_pool pool_{4};

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::uint64_t nextID_ = 1;
  bool stopped_ = false;  // the acceptor was closed on purpose
  int active_ = 0;        // on the io thread only
  // Connections that hold a slot and have not yet proven their token.
  base::ClientHelloGate unproven_;
  std::map<std::string, int> perSource_;  // on the io thread only
  // Accepted connections waiting for a slot, oldest first (on the io thread
  // only), and the timer that looks at them again when one may get in.
  struct queuedConn {
    tcp::socket socket;
    std::string source;
    asio::steady_timer::time_point deadline;
    bool spoke = false;  // its ClientHello has come

    // Whether it has taken its first step; looks again while it has not.
    bool Spoke() {
      if (!spoke) spoke = base::clienthello::HoldsClientHello(socket);
      return spoke;
    }
  };
  std::list<queuedConn> queued_;
  asio::steady_timer queueWake_{ioc_};
  std::atomic<bool> success_{false};
  std::optional<base::Error> acceptErr_;
};

base::Result<void> Serving::setupTLS() {
  SSL_CTX* ctx = tls_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::Fail(identity::OpenSSLError("pair TLS version"));
  }
  // No resumption: every handshake selects and proves its certificate anew.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, &Serving::onServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx, this);
  SSL_CTX_set_alpn_select_cb(ctx, &Serving::onALPN, this);
  return {};
}

int Serving::onServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<Serving*>(arg);
  const ExchangeServer& s = self->s_;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  auto record = s.Store->LookupByServerName(name, Clock::now());
  if (!record) return SSL_TLSEXT_ERR_ALERT_FATAL;
  base::Wipe(record->SecretHash);
  if (!s.AllowedTokenID.empty() && !base::ConstantTimeEqual(record->TokenID, s.AllowedTokenID)) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (!acceptsPurpose(s, *record)) return SSL_TLSEXT_ERR_ALERT_FATAL;
  auto cert = serverCertificate(s.HubIdentity, *record);
  if (!cert) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *alert = SSL_AD_INTERNAL_ERROR;
  if (SSL_use_certificate(ssl, cert->get()) != 1 || SSL_use_PrivateKey(ssl, self->signer_.Key()) != 1) {
    identity::ClearOpenSSLErrors();
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

int Serving::onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(kALPNWire.data()),
                            static_cast<unsigned int>(kALPNWire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void Serving::stopListening() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
  acceptWake_.cancel();
  dropQueued();
}

void Serving::dropQueued() {
  queueWake_.cancel();
  boost::system::error_code ignored;
  for (auto& q : queued_) q.socket.close(ignored);
  queued_.clear();
}

// After the first success: no new connections, and the exchanges that have
// not reached their token are aborted. Those consuming or past it finish.
void Serving::stopAfterSuccess() {
  stopListening();
  std::vector<base::CancelFunc> abort;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, conn] : conns_) {
      if (!conn->consuming && !conn->aborted) {
        conn->aborted = true;
        abort.push_back(conn->cancel);
      }
    }
  }
  for (auto& cancel : abort) cancel();
}

asio::awaitable<void> Serving::sendError(Conn& conn, std::string_view code) {
  auto frame = EncodeTyped(kTypeError, PairFailure{std::string(code)});
  if (frame) (void)co_await WriteFrame(conn.stream, std::move(*frame));
}

asio::awaitable<void> Serving::acceptLoop() {
  const int maxConcurrent = s_.MaxConcurrent;
  base::AcceptBackoff backoff;
  auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stopped_ || callerCtx_.Done();
  };
  for (;;) {
    // With every slot taken by connections that have proven their token or
    // are within their budget, and as many waiting for one as may wait, all
    // of which have sent their ClientHello, newcomers stay in the listen
    // backlog, in the order they came, until a slot frees or a budget runs
    // out: a flood then delays joins instead of resetting them. While one of
    // those waiting has sent nothing, the next newcomer is taken in its
    // place, so that a join's ClientHello is seen ahead of a silent crowd.
    while (active_ >= maxConcurrent && !stopping()) {
      if (queued_.size() < static_cast<std::size_t>(kMaxQueuedConnections) || holdsSilent()) break;
      const auto next = unproven_.NextEvictable();
      if (next && *next <= std::chrono::steady_clock::now()) break;
      acceptWake_.expires_at(next ? *next : asio::steady_timer::time_point::max());
      (void)co_await acceptWake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stopping()) break;
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopping() || ec == asio::error::operation_aborted) break;
      const auto failure = base::ClassifyAcceptError(ec);
      if (failure == base::AcceptFailure::ConnectionGone) continue;
      if (failure == base::AcceptFailure::Temporary) {
        co_await base::PauseAccepting(acceptWake_, backoff.Next());
        continue;
      }
      base::Error cause(ec.message());
      acceptErr_ = base::Wrapf(cause, "accept temporary pair TLS connection: {}", cause.Message());
      break;
    }
    backoff.Reset();
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    if (pec) continue;  // gone already; the socket closes here
    if (stopping()) break;
    enqueue(std::move(socket), base::PeerSourceKey(peer.address()));
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  dropQueued();
}

// A connection waits for a free slot behind those accepted before it, so
// that a source's connections get its slots in the order they came: a flood
// of handshakes that complete, from an edge's own address (behind the same
// NAT), delays its join by the handshakes queued ahead of it instead of
// refusing it.
void Serving::enqueue(tcp::socket socket, std::string source) {
  const auto wait = std::min<std::chrono::nanoseconds>(kExchangeFirstMessageTimeout, s_.Timeout);
  queued_.push_back(queuedConn{std::move(socket), std::move(source), std::chrono::steady_clock::now() + wait});
  admitQueued();
  if (queued_.size() > static_cast<std::size_t>(kMaxQueuedConnections)) dropOneQueued();
}

// Too many waiting: the one that has waited longest without sending its
// ClientHello goes (but the one that has just come, which may not have had
// the time to send it); when all have sent theirs, the source with the most
// waiting (among sources with as many waiting, the one whose oldest came
// first) gives up the one that has waited longest. No address decides it,
// a join's ClientHello keeps it out of reach of a crowd that sends nothing,
// and the one that has just come is the last its source gives up.
void Serving::dropOneQueued() {
  auto drop = [this](std::list<queuedConn>::iterator it) {
    boost::system::error_code ignored;
    it->socket.close(ignored);
    queued_.erase(it);
  };
  const auto newest = std::prev(queued_.end());
  for (auto it = queued_.begin(); it != newest; ++it) {
    if (!it->Spoke()) return drop(it);
  }
  std::map<std::string, int> waiting;
  int most = 0;
  for (const auto& q : queued_) most = std::max(most, ++waiting[q.source]);
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (waiting[it->source] == most) return drop(it);
  }
}

// Whether a connection waiting for a slot has not sent its ClientHello.
bool Serving::holdsSilent() {
  return std::any_of(queued_.begin(), queued_.end(), [](queuedConn& q) { return !q.Spoke(); });
}

bool Serving::atSourceCap(const std::string& source) const {
  const auto it = perSource_.find(source);
  return it != perSource_.end() && it->second >= kMaxExchangesPerSource;
}

// Admits the waiting connections that can have a slot now, closes those
// that waited too long, and sleeps until one more may get in. Those whose
// ClientHello has come go before those that have sent nothing. A free slot
// goes to the connection that has waited longest. A slot that an unfinished
// handshake has held past its budget (see ClientHelloGate) goes to the
// newest that can use it: the one of its own source when that source is at
// its cap, any otherwise. A source's budget-long hold thus lets in the
// connection that came last, which a flood of held handshakes from a join's
// own address, come before the join, cannot keep waiting behind itself;
// and a flood that sends nothing, from the join's address or from many,
// never gets a slot ahead of the join.
void Serving::admitQueued() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = queued_.begin(); it != queued_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    boost::system::error_code ignored;
    it->socket.close(ignored);
    it = queued_.erase(it);
  }
  for (const bool spokenOnly : {true, false}) {
    for (auto it = queued_.begin(); it != queued_.end();) {
      if ((spokenOnly && !it->Spoke()) || active_ >= s_.MaxConcurrent || atSourceCap(it->source)) {
        ++it;
        continue;
      }
      admit(std::move(it->socket), std::move(it->source));
      it = queued_.erase(it);
    }
  }
  for (const bool spokenOnly : {true, false}) {
    for (auto after = queued_.end(); after != queued_.begin();) {
      const auto it = std::prev(after);
      const bool room = !(spokenOnly && !it->Spoke()) &&
                        (atSourceCap(it->source) ? unproven_.Evict(it->source)
                                                 : active_ < s_.MaxConcurrent || unproven_.Evict());
      if (!room) {
        after = it;
        continue;
      }
      admit(std::move(it->socket), std::move(it->source));
      queued_.erase(it);
    }
  }
  std::optional<asio::steady_timer::time_point> wake;
  for (const auto& q : queued_) {
    if (!wake || q.deadline < *wake) wake = q.deadline;
    const auto at = atSourceCap(q.source) ? unproven_.NextEvictable(q.source) : unproven_.NextEvictable();
    if (at && at < *wake) wake = at;
  }
  if (!wake) {
    queueWake_.cancel();
    return;
  }
  queueWake_.expires_at(*wake);
  queueWake_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) admitQueued();
  });
}

void Serving::admit(tcp::socket socket, std::string source) {
  ++perSource_[source];
  ++active_;
  auto conn = std::make_shared<Conn>(std::move(socket), tls_, std::move(source));
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextID_++;
    conns_[id] = conn;
  }
  // A connection that waited usually has its ClientHello there already:
  // that is its first step.
  auto place = unproven_.Enter(ioc_.get_executor(), conn->source);
  auto& sock = conn->stream.next_layer();
  if (base::clienthello::HoldsClientHello(sock)) (void)place->TookFirstStep(base::TCPRoundTrip(sock.native_handle()));
  // A sleeping accept loop looks again: this one may be evicted.
  acceptWake_.cancel();
  asio::co_spawn(ioc_, connectionTask(conn, id, std::move(place)), asio::detached);
}

void Serving::armFirstMessageDeadline(const std::shared_ptr<Conn>& conn) {
  conn->firstMessage.expires_after(
      std::min<std::chrono::nanoseconds>(kExchangeFirstMessageTimeout, s_.Timeout));
  conn->firstMessage.async_wait([weak = std::weak_ptr<Conn>(conn)](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the first message came, or the connection ended
    if (auto c = weak.lock()) {
      boost::system::error_code ignored;
      c->stream.lowest_layer().close(ignored);
    }
  });
}

asio::awaitable<void> Serving::connectionTask(std::shared_ptr<Conn> conn, std::uint64_t id,
                                              std::shared_ptr<base::ClientHelloGate::Place> place) {
  bool ok = false;
  {
    auto [ctx, cancel] = base::WithTimeout(callerCtx_, s_.Timeout);
    bool abortedEarly;
    {
      std::lock_guard lock(mu_);
      conn->ctx = ctx;
      conn->cancel = cancel;
      abortedEarly = conn->aborted;  // a stop that came before this task ran
    }
    // When the connection's context ends (deadline, caller, or an abort
    // after another exchange's success), its socket is closed wherever the
    // exchange stands.
    std::weak_ptr<Conn> weak = conn;
    base::ScopedHook hook(ctx, [mailbox = mailbox_, weak] {
      mailbox->Post([weak] {
        if (auto c = weak.lock()) {
          boost::system::error_code ignored;
          c->stream.lowest_layer().close(ignored);
        }
      });
    });
    if (abortedEarly) cancel();
    armFirstMessageDeadline(conn);
    const auto helloLimit =
        std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(base::kClientHelloTimeout), s_.Timeout);
    // The connection stays evictable until its hello has named the token of
    // the server name it asked for, with the token's nonce: a first record
    // proves nothing (bytes that are no TLS pass it, and anyone can send a
    // ClientHello), and the server name travels in the clear, so anyone on
    // the path can complete a handshake too. A flood of connections that
    // hold slots from many addresses leaves the joiner room; one whose
    // sender has seen the join's server name on the path and sends
    // ClientHellos with it, then falls silent, does not, whether from the
    // joiner's own address or from others (see "What it cannot do" in
    // base/client_hello_gate.hpp).
    // (Named, outside any co_await expression: GCC 12 destroys temporaries
    // of a co_await full-expression twice.)
    std::function<void()> closeConn = [weak] {
      if (auto c = weak.lock()) {
        boost::system::error_code ignored;
        c->stream.lowest_layer().close(ignored);
      }
    };
    const auto hello = co_await unproven_.Await(*place, conn->stream.next_layer(), helloLimit);
    if (hello == base::HelloOutcome::Complete && place->OnEvict(std::move(closeConn))) {
      ok = co_await handle(conn, *place);
    }
    place.reset();
    conn->firstMessage.cancel();
    hook.Release();
    cancel();
    boost::system::error_code ignored;
    conn->stream.lowest_layer().close(ignored);
  }
  {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }
  --active_;
  if (auto it = perSource_.find(conn->source); it != perSource_.end() && --it->second <= 0) perSource_.erase(it);
  admitQueued();
  acceptWake_.cancel();
  if (ok) {
    success_.store(true);
    if (s_.StopAfterSuccess) stopAfterSuccess();
  }
}

asio::awaitable<bool> Serving::handle(std::shared_ptr<Conn> conn, base::ClientHelloGate::Place& place) {
  const ExchangeServer& s = s_;
  if (conn->ctx.Done()) co_return false;
  auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;

  PairHello hello;
  if (!co_await ReadFrame(conn->stream, std::string(kTypeHello), DecodeInto(hello))) co_return false;
  // The peer is under way: from here the exchange timeout alone bounds it.
  conn->firstMessage.cancel();
  auto edgeKeyBytes = base::DecodeBase64URL(hello.EdgePublicKey);
  if (!edgeKeyBytes || edgeKeyBytes->size() != identity::kPublicKeySize || hello.TokenID.empty() ||
      hello.Nonce.empty()) {
    co_await sendError(*conn, kCodeInvalidRequest);
    co_return false;
  }
  identity::PublicKey edgeKey{};
  std::copy(edgeKeyBytes->begin(), edgeKeyBytes->end(), edgeKey.begin());
  const std::string edgeKeyHash = identity::PublicKeyHash(edgeKey);

  if (!s.AllowedTokenID.empty() && !base::ConstantTimeEqual(hello.TokenID, s.AllowedTokenID)) {
    co_await sendError(*conn, kCodeAuthenticationFailed);
    co_return false;
  }
  const char* sni = SSL_get_servername(conn->stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  std::string serverName = sni != nullptr ? sni : "";
  if (serverName != PairTLSServerName(hello.TokenID)) {
    co_await sendError(*conn, kCodeInvalidRequest);
    co_return false;
  }
  auto record = s.Store->LookupByServerName(serverName, Clock::now());
  if (record) base::Wipe(record->SecretHash);
  if (!record || !acceptsPurpose(s, *record) || !base::ConstantTimeEqual(record->TokenID, hello.TokenID) ||
      !base::ConstantTimeEqual(record->Nonce, hello.Nonce) ||
      (record->Purpose == kRecoverExistingPair &&
       !base::ConstantTimeEqual(record->ExpectedEdgeKeyHash, edgeKeyHash))) {
    co_await sendError(*conn, kCodeInvalidRequest);
    co_return false;
  }
  // It knows the token's nonce, which no one on the path sees.
  if (!place.Leave()) co_return false;

  std::array<std::uint8_t, 32> challenge{};
  if (!base::RandomBytes(challenge)) {
    co_await sendError(*conn, kCodeServerError);
    co_return false;
  }
  auto challengeFrame = EncodeTyped(kTypeChallenge, PairChallenge{base::EncodeBase64URL(challenge)});
  if (!challengeFrame || !co_await WriteFrame(conn->stream, std::move(*challengeFrame))) co_return false;

  PairProof proof;
  if (!co_await ReadFrame(conn->stream, std::string(kTypeProof), DecodeInto(proof))) co_return false;
  auto secretProof = base::DecodeBase64URL(proof.SecretProof);
  auto signature = base::DecodeBase64URL(proof.EdgeSignature);
  base::Bytes proofInput = ScopedProofInput(record->Scope(), hello.TokenID, hello.Nonce, edgeKeyHash, challenge);
  if (!secretProof || secretProof->size() != 32 || !signature || signature->size() != identity::kSignatureSize ||
      !identity::VerifyEd25519(edgeKey, proofInput, *signature)) {
    co_await sendError(*conn, kCodeAuthenticationFailed);
    co_return false;
  }

  // Past this point a stop after another exchange's success no longer
  // aborts this one: it may spend its token, and then it must finish.
  {
    std::lock_guard lock(mu_);
    if (conn->aborted) co_return false;
    conn->consuming = true;
  }
  const base::Context ctx = conn->ctx;
  const pairing::Store* store = s.Store;
  // The spent token's lock is kept until its issue step is done: a
  // revocation waiting for it then finds the pair made, or not made, never
  // half way.
  auto tokenLock = std::make_shared<transactionlock::Lock>();
  const std::function<base::Result<Record>()> consumeCall =
      [store, ctx, tokenID = hello.TokenID, nonce = hello.Nonce, edgeKeyHash, challenge, sp = *secretProof,
       tokenLock] {
        return store->ConsumeProof(ctx, tokenID, nonce, edgeKeyHash, challenge, sp, Clock::now(), tokenLock.get());
      };
  auto consumed = co_await runBlocking(consumeCall);
  base::Wipe(*secretProof);
  if (!consumed) {
    co_await sendError(*conn, kCodeAuthenticationFailed);
    co_return false;
  }

  const IssueFunc& issue = s.Issue;
  const std::function<base::Result<ExchangeResult>()> issueCall = [&issue, ctx, record = *consumed, edgeKey] {
    return issue(ctx, record, edgeKey);
  };
  auto issued = co_await runBlocking(issueCall);
  tokenLock->Release();
  if (!issued) {
    co_await sendError(*conn, kCodeIssuanceFailed);
    co_return false;
  }
  const Record& r = *consumed;
  const ExchangeResult& result = *issued;
  bool valid = !result.PairID.empty() && !result.EdgeCarrierCertificate.empty() &&
               (r.Purpose != kRecoverExistingPair || result.PairID == r.ExistingPairID) &&
               result.HubCarrierCertificateHash == r.HubCarrierCertificateHash &&
               result.ForwardingPolicyHash == r.ForwardingPolicyHash && result.HubKeyHash == r.HubKeyHash &&
               result.EdgeKeyHash == edgeKeyHash;
  if (valid) {
    auto hubDER = base::DecodeBase64URL(r.HubCarrierCertificate);
    auto edgeDER = base::DecodeBase64URL(result.EdgeCarrierCertificate);
    const Clock::time_point now = Clock::now();
    valid = hubDER && edgeDER &&
            ValidateHubCarrierCertificateForServerName(*hubDER, s.HubIdentity->Public(), r.CarrierServerName, now) &&
            ValidateEdgeCarrierCertificate(*edgeDER, *hubDER, edgeKey, result.PairID, now);
  }
  if (!valid) {
    co_await sendError(*conn, kCodeIssuanceFailed);
    co_return false;
  }
  auto resultFrame = EncodeTyped(kTypeResult, result);
  if (!resultFrame) co_return false;
  co_return static_cast<bool>(co_await WriteFrame(conn->stream, std::move(*resultFrame)));
}

base::Result<void> Serving::Run(std::string_view address) {
  auto endpoint = resolveListenAddress(address);
  if (!endpoint) {
    return base::Fail(base::Wrapf(endpoint.error(), "listen temporary pair TLS endpoint: {}", endpoint.error().Message()));
  }
  boost::system::error_code ec;
  acceptor_.open(endpoint->protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(*endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    base::Error cause = ec == asio::error::address_in_use ? base::Wrap(ErrListenAddressInUse, ec.message())
                                                          : base::Error(ec.message());
    return base::Fail(base::Wrapf(cause, "listen temporary pair TLS endpoint: {}", cause.Message()));
  }
  if (s_.Ready) {
    auto bound = acceptor_.local_endpoint(ec);
    auto ready = ec ? base::Result<void>(base::Fail(base::Error(ec.message()))) : s_.Ready(formatEndpoint(bound));
    if (!ready) {
      acceptor_.close(ec);
      return base::Fail(
          base::Wrapf(ready.error(), "announce temporary pair TLS endpoint: {}", ready.error().Message()));
    }
  }
  if (auto s = setupTLS(); !s) return s;

  {
    // The caller's end closes the listener; the connections see it through
    // their own contexts, which are children of the caller's.
    base::ScopedHook hook(callerCtx_, [mailbox = mailbox_, this] { mailbox->Post([this] { stopListening(); }); });
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    ioc_.run();
    hook.Release();
  }
  mailbox_->Close();
  pool_.join();

  if (acceptErr_) return base::Fail(*acceptErr_);
  if (s_.RequireSuccess && !success_.load()) {
    return base::Fail(base::Error("pair recovery listener ended without a completed exchange"));
  }
  return {};
}

}  // namespace

base::Result<void> ExchangeServer::ListenAndServe(const base::Context& ctx, std::string_view address) {
  if (Store == nullptr || HubIdentity == nullptr || !Issue) {
    return base::Fail(base::Error("pair exchange server is incomplete"));
  }
  if (!AllowedTokenID.empty() && !ValidTokenID(AllowedTokenID)) {
    return base::Fail(base::Error("pair exchange token restriction is invalid"));
  }
  if (!RecoveryPairID.empty() && (!ValidTokenID(RecoveryPairID) || AllowedTokenID.empty())) {
    return base::Fail(base::Error("pair recovery listener requires one existing pair and token"));
  }
  if (!RecoveryPairID.empty()) {
    auto record = Store->LookupByServerName(PairTLSServerName(AllowedTokenID), Clock::now());
    if (record) base::Wipe(record->SecretHash);
    if (!record || !acceptsPurpose(*this, *record) ||
        !base::ConstantTimeEqual(record->HubKeyHash, HubIdentity->PublicHash())) {
      return base::Fail(base::Error("pair recovery listener token is invalid or outside existing pair scope"));
    }
  }
  if (MaxConcurrent <= 0) MaxConcurrent = kDefaultExchangeConcurrency;
  if (MaxConcurrent > kMaxExchangeConcurrency) {
    return base::Fail(base::Errorf("pair exchange concurrency exceeds {}", kMaxExchangeConcurrency));
  }
  if (Timeout <= std::chrono::nanoseconds::zero()) Timeout = kDefaultExchangeTimeout;
  if (Timeout < kMinExchangeTimeout || Timeout > kMaxExchangeTimeout) {
    return base::Fail(base::Error("pair exchange timeout must be 1s..1m"));
  }
  Serving serving(*this, ctx);
  return serving.Run(address);
}

}  // namespace korvane::pairing
