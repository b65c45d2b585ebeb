#include "internal/transport/quic_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2_crypto.h>

#include "internal/base/accept_retry.hpp"
#include "internal/base/big_endian.hpp"
#include "internal/base/client_hello_gate.hpp"
#include "internal/base/crypto.hpp"
#include "internal/transport/accept_queue.hpp"
#include "internal/transport/net_address.hpp"
#include "internal/transport/peer_limiter.hpp"
#include "internal/transport/quic_conn.hpp"
#include "internal/transport/quic_tls.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tupled.hpp"
#include "internal/transport/udp_io.hpp"

namespace korvane::transport {

using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

namespace {

// Datagrams taken from the socket in one call.
constexpr std::size_t kListenerRxSlots = 32;
// A datagram at most this long is copied out of its receive slot; a longer
// coalesced run takes the slot's buffer along instead.
constexpr std::size_t kCopyBelow = 4096;
// How long a Retry token proves its client's address.
constexpr std::chrono::seconds kRetryTokenLifetime{10};
// What a handshake that gave its slot to a waiting one tells its client.
constexpr std::string_view kGaveSlotReason = "handshake slot given to a waiting connection";

std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

rxDatagram copyOf(const rxDatagram& d, std::size_t off, std::size_t len) {
  rxDatagram c;
  c.data = std::make_unique_for_overwrite<std::uint8_t[]>(len);
  std::memcpy(c.data.get(), d.data.get() + off, len);
  c.len = len;
  c.segment = len;
  c.remote = d.remote;
  c.local = d.local;
  return c;
}

}  // namespace

struct QUICListener::Impl : quicRouter, std::enable_shared_from_this<QUICListener::Impl> {
  Impl(ExecutorSource ex, QUICConfig c, std::shared_ptr<QUICTLSContext> t, std::shared_ptr<udpSocket> s)
      : executors(std::move(ex)),
        executor(executors()),
        rxStrand(makeStrand(executor)),
        sock(std::move(s)),
        rxWait(rxStrand, ::dup(sock->fd.get())),
        pause(rxStrand),
        config(std::move(c)),
        tls(std::move(t)),
        limiter(config.MaxHandshakesPerIP),
        queue(executor, static_cast<std::size_t>(config.AcceptQueue)),
        life(base::Context::Background()) {
    std::tie(life, stop) = base::WithCancel(base::Context::Background());
    if (!base::RandomBytes(secret)) std::abort();
  }

  ExecutorSource executors;     // where each connection runs
  asio::any_io_executor executor;  // the receive loop's
  Strand rxStrand;
  std::shared_ptr<udpSocket> sock;
  asio::posix::stream_descriptor rxWait;  // on rxStrand
  asio::steady_timer pause;               // on rxStrand
  QUICConfig config;
  std::shared_ptr<QUICTLSContext> tls;
  std::array<std::uint8_t, 32> secret{};  // Retry tokens and stateless reset tokens
  peerLimiter limiter;
  // The handshakes that hold a slot and have not completed: the one rule
  // by which they give their slots to waiting ones.
  base::ClientHelloGate unproven;
  acceptQueue queue;
  base::Context life;
  base::CancelFunc stop;
  std::atomic<bool> closed{false};
  std::atomic<int> handshakes{0};
  std::atomic<int> connections{0};

  // The connection-ID table: every ID a connection goes by, from the
  // client's first one through the new ones it asks for, until retired.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<quicConn>> table;
  std::unordered_map<const quicConn*, std::vector<std::string>> idsOf;

  void AddCID(const ngtcp2_cid& cid, const std::shared_ptr<quicConn>& conn) override {
    std::lock_guard lock(mu);
    auto key = cidKey(cid.data, cid.datalen);
    table[key] = conn;
    idsOf[conn.get()].push_back(std::move(key));
  }

  void RemoveCID(const ngtcp2_cid& cid) override {
    std::shared_ptr<quicConn> dropped;
    std::lock_guard lock(mu);
    auto it = table.find(cidKey(cid.data, cid.datalen));
    if (it == table.end()) return;
    dropped = std::move(it->second);
    table.erase(it);
  }

  void Ended(const quicConn* conn) override {
    std::vector<std::shared_ptr<quicConn>> dropped;  // released after the lock
    {
      std::lock_guard lock(mu);
      auto ids = idsOf.find(conn);
      if (ids == idsOf.end()) return;
      for (const auto& key : ids->second) {
        auto it = table.find(key);
        if (it != table.end() && it->second.get() == conn) {
          dropped.push_back(std::move(it->second));
          table.erase(it);
        }
      }
      idsOf.erase(ids);
    }
    if (connections.fetch_sub(1) == 1 && closed) wakeReceiver();
  }

  void Reroute(rxDatagram d) override {
    asio::post(rxStrand, [self = shared_from_this(), d = std::move(d)]() mutable {
      Batches out;
      self->route(d, out);
      handOut(out);
    });
  }

  std::shared_ptr<quicConn> lookup(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
  }

  // The receive loop ends once the listener is closed and no connection
  // needs the socket any more.
  bool finished() const { return closed && connections.load() == 0; }

  void wakeReceiver() {
    asio::post(rxStrand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->rxWait.cancel(ec);
      self->pause.cancel();
    });
  }

  asio::awaitable<void> receiveLoop() {
    std::vector<rxDatagram> slots(kListenerRxSlots);
    Batches out;
    base::AcceptBackoff backoff;
    while (!finished()) {
      const auto got = receiveBatch(sock->fd.get(), slots);
      if (got < 0) {
        // Short of memory or buffers: pause as every accept loop does rather
        // than spin. Other errors concern single datagrams (a stale ICMP
        // report): go on at once.
        const boost::system::error_code ec(static_cast<int>(-got), boost::system::system_category());
        if (base::IsTemporaryAcceptError(ec)) co_await base::PauseAccepting(pause, backoff.Next());
        continue;
      }
      if (got > 0) backoff.Reset();
      if (got == 0) {
        co_await rxWait.async_wait(asio::posix::stream_descriptor::wait_read, tupled);
        continue;
      }
      for (std::ptrdiff_t i = 0; i < got; ++i) route(slots[static_cast<std::size_t>(i)], out);
      handOut(out);
      if (static_cast<std::size_t>(got) == slots.size()) co_await asio::post(rxStrand, use_awaitable);
    }
    boost::system::error_code ec;
    rxWait.close(ec);
  }

  // The destination connection ID of one packet, or empty.
  static std::string destinationOf(const std::uint8_t* p, std::size_t n, std::uint32_t& version) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, p, n, kQUICCIDLen) != 0) return {};
    version = vc.version;
    return cidKey(vc.dcid, vc.dcidlen);
  }

  // Datagrams routed to their connections, to be handed over in one go each.
  using Batches = std::unordered_map<quicConn*, std::pair<std::shared_ptr<quicConn>, std::vector<rxDatagram>>>;

  static void handOut(Batches& out) {
    for (auto& [key, entry] : out) {
      Strand strand = entry.first->GetStrand();
      asio::post(strand, [conn = std::move(entry.first), batch = std::move(entry.second)]() mutable {
        conn->Deliver(std::move(batch));
      });
    }
    out.clear();
  }

  void route(rxDatagram& d, Batches& out) {
    const std::size_t seg = d.segment == 0 ? d.len : d.segment;
    auto deliver = [&](const std::shared_ptr<quicConn>& conn, rxDatagram dg) {
      auto& entry = out[conn.get()];
      if (!entry.first) entry.first = conn;
      entry.second.push_back(std::move(dg));
    };
    // A coalesced run comes from one peer address: normally all of it is for
    // one connection, and it travels on whole.
    if (d.len > seg) {
      std::uint32_t version = 0;
      auto first = lookup(destinationOf(d.data.get(), std::min(seg, d.len), version));
      bool one = first != nullptr;
      for (std::size_t off = seg; one && off < d.len; off += seg) {
        one = lookup(destinationOf(d.data.get() + off, std::min(seg, d.len - off), version)) == first;
      }
      if (one) {
        deliver(first, std::move(d));
        return;
      }
      for (std::size_t off = 0; off < d.len; off += seg) {
        rxDatagram single = copyOf(d, off, std::min(seg, d.len - off));
        routeOne(single, deliver);
      }
      return;
    }
    routeOne(d, deliver);
  }

  template <typename Deliver>
  void routeOne(rxDatagram& d, Deliver& deliver) {
    std::uint32_t version = 0;
    const std::string key = destinationOf(d.data.get(), d.len, version);
    if (key.empty()) return;
    if (auto conn = lookup(key)) {
      deliver(conn, d.len <= kCopyBelow ? copyOf(d, 0, d.len) : std::move(d));
      return;
    }
    if (version == 0 || closed) return;  // a short header of a connection we do not know
    accept(d);
  }

  const sockAddr* sourceFor(const rxDatagram& d) const { return sock->wildcard ? &d.local : nullptr; }

  // The first Initial of a client: a Retry until its token proves the
  // address, then, within the limits, a new connection, which reads this
  // Initial before anything else. Nothing is kept for a packet that is
  // refused.
  void accept(const rxDatagram& d) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data.get(), d.len) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    const ngtcp2_tstamp now = quicNow();
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      sendRetry(hd, d);
      return;
    }
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
                                         d.remote.sa(), d.remote.len, &hd.dcid,
                                         static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLifetime).count()),
                                         now) != 0) {
      return;
    }
    const std::string source = peerAddressKey(d.remote.Net());
    auto [release, admitted] = limiter.tryAcquire(d.remote.Net());
    if (admitted) {
      if (!takeSlot()) {
        release();
        return;
      }
    } else {
      // An address at its cap gives up its handshake longest past its
      // budget to its own newcomer, which takes over that handshake's slot
      // and counts over the address's cap until the evicted one lets go.
      // The newcomer is whichever proven Initial of the address lands
      // first: a crowd at an edge's own address that renews its handshakes
      // as they are cut takes most of them (see "What it cannot do" in
      // base/client_hello_gate.hpp).
      if (source.empty() || !unproven.Evict(source)) return;
      release = limiter.acquireOverCap(source);
    }
    // The listener's port with the address the client sent to.
    const sockAddr local = d.local.empty() ? sock->local : d.local.WithPortOf(sock->local);
    // The connection reads and sends on a socket of its own where it can
    // have one, on its own thread; the listener's socket is the fallback.
    auto own = peerSocket(*sock, local, d.remote);
    quicConnSetup setup{makeStrand(executors()), tls, config, own ? std::move(*own) : sock, sock, local,
                        d.remote, weak_from_this(), secret, {}};
    auto conn = quicConn::NewServer(std::move(setup), hd, odcid);
    if (!conn) {
      handshakes.fetch_sub(1);
      release();
      return;
    }
    connections.fetch_add(1);
    AddCID(hd.dcid, *conn);
    // In the eviction order from now, so that the next newcomer sees it.
    // Its Initial, which passed the Retry, carries its ClientHello: it has
    // taken its first step, on a path whose round trip is the time from the
    // Retry (its token names the Retry's ID as this Initial's destination)
    // to this Initial. An eviction runs on the connection's strand.
    auto place = unproven.Enter((*conn)->GetStrand(), source);
    (void)place->TookFirstStep(retryRoundTrip(hd.dcid, now));
    (void)place->OnEvict([weak = std::weak_ptr<quicConn>(*conn)] {
      if (auto c = weak.lock()) c->Refuse(kGaveSlotReason);
    });
    asio::co_spawn(
        (*conn)->GetStrand(),
        [self = shared_from_this(), c = *conn, release, place, initial = copyOf(d, 0, d.len)]() mutable {
          return self->serveConnection(std::move(c), std::move(release), std::move(place), std::move(initial));
        },
        asio::detached);
  }

  // A handshake slot for a newcomer: a free one, or, while every slot is
  // taken, the slot of the unfinished handshake that has held its slot
  // longest past its budget, which is refused and whose slot passes to the
  // newcomer (its task does not give it back). False while every slot is
  // proven or within its budget: the Initial is dropped, and the client's
  // own resend of it is its wait, as a TCP newcomer waits in the backlog.
  // On the receive strand.
  bool takeSlot() {
    if (handshakes.fetch_add(1) < config.MaxHandshakes) return true;
    handshakes.fetch_sub(1);
    return unproven.Evict();
  }

  // A Retry's source ID is random but for its first bytes, which carry the
  // time it was sent, masked by a digest of the random rest under the
  // listener's secret (so that the ID shows no clock). The Initial that
  // answers the Retry names this ID as its destination, and the token it
  // carries authenticates the ID: no client can make the time earlier.
  static constexpr std::size_t kRetryTimeBytes = 8;
  std::array<std::uint8_t, kRetryTimeBytes> retryTimeMask(const ngtcp2_cid& cid) const {
    static constexpr std::string_view kLabel = "korvane quic retry time";
    std::array<std::uint8_t, kLabel.size() + kQUICCIDLen - kRetryTimeBytes> data{};
    std::copy(kLabel.begin(), kLabel.end(), data.begin());
    std::copy(cid.data + kRetryTimeBytes, cid.data + kQUICCIDLen, data.begin() + kLabel.size());
    const auto digest = base::HmacSha256(secret, data);
    std::array<std::uint8_t, kRetryTimeBytes> mask{};
    std::copy_n(digest.begin(), mask.size(), mask.begin());
    return mask;
  }
  bool makeRetryCID(ngtcp2_cid& cid, ngtcp2_tstamp now) const {
    cid.datalen = kQUICCIDLen;
    if (!base::RandomBytes(std::span<std::uint8_t>(cid.data, cid.datalen))) return false;
    base::StoreBE64(cid.data, now);
    const auto mask = retryTimeMask(cid);
    for (std::size_t i = 0; i < mask.size(); ++i) cid.data[i] ^= mask[i];
    return true;
  }
  // From a Retry's ID that a valid token vouched for, at the Initial's `now`.
  std::chrono::nanoseconds retryRoundTrip(const ngtcp2_cid& cid, ngtcp2_tstamp now) const {
    if (cid.datalen != kQUICCIDLen) return {};
    std::array<std::uint8_t, kRetryTimeBytes> sent{};
    const auto mask = retryTimeMask(cid);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = cid.data[i] ^ mask[i];
    const std::uint64_t at = base::LoadBE64(sent.data());
    return at < now ? std::chrono::nanoseconds(now - at) : std::chrono::nanoseconds::zero();
  }

  void sendRetry(const ngtcp2_pkt_hd& hd, const rxDatagram& d) {
    const ngtcp2_tstamp now = quicNow();
    ngtcp2_cid scid;
    if (!makeRetryCID(scid, now)) return;
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tokenLen = ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), hd.version, d.remote.sa(),
                                                       d.remote.len, &scid, &hd.dcid, now);
    if (tokenLen < 0) return;
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                       static_cast<std::size_t>(tokenLen));
    if (n <= 0) return;
    txRun run{buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
    txCursor at;
    sendRuns(*sock, &d.remote, sourceFor(d), std::span(&run, 1), at);  // stateless: a lost Retry is retried by the client
  }

  // One connection from its handshake to its hand-over, in a task of its own
  // on the connection's strand.
  asio::awaitable<void> serveConnection(std::shared_ptr<quicConn> conn, peerLimiter::Release release,
                                        std::shared_ptr<base::ClientHelloGate::Place> place, rxDatagram initial) {
    struct Slots {
      Impl* impl;
      peerLimiter::Release perAddress;
      std::shared_ptr<base::ClientHelloGate::Place> place;
      bool global = true;
      void handOver() { perAddress(); }
      void done() {
        perAddress();
        // Leaving the eviction order and giving the slot back are one step
        // against an eviction: an evicted handshake's slot is already its
        // newcomer's.
        if (global && place->Leave()) impl->handshakes.fetch_sub(1);
        global = false;
      }
      ~Slots() { done(); }
    } slots{this, std::move(release), std::move(place)};
    conn->Start(std::move(initial));

    // The transport bounds the handshake itself; a refused client never
    // reaches Accept. An eviction refuses the connection, which ends this
    // wait.
    if (auto r = co_await conn->AwaitEstablished(life); !r) {
      conn->CloseWith(kQUICCloseNormal, "");
      co_return;
    }
    // The client's certificate is verified: the connection has proven
    // itself and keeps its slot until it is handed over.
    if (!slots.place->Leave()) {
      conn->Refuse(kGaveSlotReason);
      co_return;
    }
    auto [sctx, cancel] = withOptionalTimeout(life, config.HandshakeIdleTimeout);
    if (auto r = co_await conn->AwaitStream(sctx); !r) {
      conn->CloseWith(kQUICCloseCarrier, kQUICReasonStreamUnavailable);
      if (!life.Done()) queue.Report(base::WrapPrefix("transport: QUIC accept carrier stream", r.error()));
      co_return;
    }
    auto carrier = conn->MakeCarrier();
    if (auto d = sctx.Deadline()) (void)carrier->SetReadDeadline(*d);
    auto preface = co_await readPreface(*carrier, conn);
    cancel();
    if (!preface) {
      conn->CloseWith(kQUICCloseCarrier, kQUICReasonInvalidPreface);
      if (!life.Done()) queue.Report(preface.error());
      co_return;
    }
    (void)carrier->SetReadDeadline(Deadline{});
    slots.handOver();
    // Holds its global slot while it waits for room in the queue.
    co_await queue.Put(std::move(carrier));
  }

  asio::awaitable<base::Result<void>> readPreface(Carrier& carrier, const std::shared_ptr<quicConn>& conn) {
    // The listener's close ends the wait; the read deadline ends it in time.
    abortOnDone guard(life, conn->GetStrand(), [conn] { conn->CloseWith(kQUICCloseNormal, ""); });
    std::array<std::uint8_t, 4> got{};
    std::size_t n = 0;
    while (n < got.size()) {
      auto r = co_await carrier.ReadSome(std::span(got).subspan(n));
      if (!r) {
        base::Error err = r.error();
        if (n > 0 && base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
        co_return base::Fail(base::WrapPrefix("transport: QUIC carrier preface", err));
      }
      n += *r;
    }
    if (std::memcmp(got.data(), kQUICCarrierPreface.data(), got.size()) != 0) {
      co_return base::Fail(base::Error("transport: invalid QUIC carrier preface"));
    }
    co_return base::Result<void>{};
  }

  void close() {
    if (closed.exchange(true)) return;
    stop();
    queue.Close();
    if (connections.load() == 0) wakeReceiver();
  }
};

QUICListener::~QUICListener() {
  if (impl_) impl_->close();
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> QUICListener::Accept(base::Context ctx) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  if (impl_->closed) co_return base::Fail(ErrClosed);
  co_return co_await impl_->queue.Take(ctx);
}

NetAddr QUICListener::Addr() const { return impl_->sock->local.Net(); }

base::Result<void> QUICListener::Close() {
  impl_->close();
  return {};
}

const QUICConfig& QUICListener::Settings() const { return impl_->config; }
int QUICListener::Handshakes() const { return impl_->handshakes.load(); }
int QUICListener::Connections() const { return impl_->connections.load(); }

base::Result<std::unique_ptr<QUICListener>> ListenQUIC(ExecutorSource executors, const base::Context& ctx,
                                                       std::string_view address, const TLSConfig& tlsConfig,
                                                       std::span<const PeerPin> pins, const QUICConfig* settings) {
  auto prepared = prepareServerTLS(&tlsConfig, pins, kQUICCarrierALPN);
  if (!prepared) return base::Fail(prepared.error());
  auto config = prepareQUICConfig(settings);
  if (!config) return base::Fail(config.error());
  auto tls = QUICTLSContext::New(*prepared, true);
  if (!tls) return base::Fail(tls.error());
  if (auto err = ctx.Err()) return base::Fail(base::WrapPrefix("transport: QUIC listen", *err));

  auto endpoint = resolveListenAddress(address);
  if (!endpoint) return base::Fail(base::WrapPrefix("transport: QUIC listen", endpoint.error()));
  asio::ip::udp::endpoint local(endpoint->address(), endpoint->port());
  auto sock = openUDP(local, nullptr);
  if (!sock && local.address().is_v6() && local.address().is_unspecified()) {
    // A host without IPv6: every address is every IPv4 address.
    sock = openUDP(asio::ip::udp::endpoint(asio::ip::udp::v4(), local.port()), nullptr);
  }
  if (!sock) return base::Fail(base::WrapPrefix("transport: QUIC listen", sock.error()));
  sharePort(**sock);

  auto impl = std::make_shared<QUICListener::Impl>(std::move(executors), *config, *tls, std::move(*sock));
  // The function object holds the listener until the loop ends: the loop
  // first runs later, when the caller may already have dropped it.
  asio::co_spawn(impl->rxStrand, [impl] { return impl->receiveLoop(); }, asio::detached);
  return std::make_unique<QUICListener>(std::move(impl));
}

}  // namespace korvane::transport
