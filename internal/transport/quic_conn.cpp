#include "internal/transport/quic_conn.hpp"
#include "internal/transport/tupled.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "internal/base/crypto.hpp"

namespace korvane::transport {

using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

namespace {

// Bytes written to the carrier and not yet acknowledged by the peer, at most.
constexpr std::uint64_t kSendBufferBytes = 8 * 1024 * 1024;
constexpr std::size_t kTxChunkBytes = 64 * 1024;
// Packets built and sent in one go, at most.
constexpr std::size_t kMaxBatchPackets = 64;
// The largest datagram we send: fits a 1500-byte path over IPv6.
constexpr std::size_t kMaxUDPPayload = 1452;
// Datagrams taken from the socket in one call (client side).
constexpr std::size_t kConnRxSlots = 16;
constexpr std::size_t kHandshakeRxSlots = 2;
// What the listener may hand a connection with a socket of its own while
// that socket is being read, at most.
constexpr std::size_t kHandedOverBytes = 1 << 20;

Clock::time_point fromTs(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

void randomFill(std::uint8_t* p, std::size_t n) {
  if (!base::RandomBytes(std::span<std::uint8_t>(p, n))) {
    // The system's random source failing is not survivable for a TLS stack.
    std::abort();
  }
}

ngtcp2_cid randomCID() {
  ngtcp2_cid cid;
  cid.datalen = kQUICCIDLen;
  randomFill(cid.data, cid.datalen);
  return cid;
}

// The text of a CONNECTION_CLOSE the peer sent.
base::Error peerCloseError(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return base::Errorf("transport: QUIC connection closed by peer: code {} {}", cc.error_code, base::Quote(reason));
  }
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    const auto alert = static_cast<gnutls_alert_description_t>(cc.error_code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    return base::Errorf("transport: QUIC connection closed by peer: TLS alert {} ({})", cc.error_code - 0x100,
                        name != nullptr ? name : "unknown");
  }
  return base::Errorf("transport: QUIC connection closed by peer: transport error 0x{:x} {}", cc.error_code,
                      base::Quote(reason));
}

// ngtcp2's trace, on standard error when KORVANE_QUIC_DEBUG is set.
void debugLog(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Someone who sees the peer's datagrams can send copies of them from an
// address of its own. A copy that ngtcp2 reads before its original looks
// like the peer moving there (a NAT's new mapping): the path moves to the
// copier, which answers nothing, and the original becomes a duplicate. A
// copier whose way is a little faster does it with every packet, and the
// path goes back to the peer only each time a validation of the copier's
// address fails, seconds later. A peer that really moved never sends one
// datagram from both addresses: a datagram from the validated address that
// equals one that came from the address the path moved to shows a copier.
// Its datagrams are dropped from then on, for a while, so that the peer's
// next packet brings the path back to the validated address.
class copyWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // One packet datagram, by its length and its tail, the authentication
  // tag of its last packet: no two packets of a connection share it.
  static std::uint64_t Fingerprint(const std::uint8_t* p, std::size_t n) {
    std::uint64_t tail[2] = {0, 0};
    const std::size_t k = std::min<std::size_t>(n, sizeof tail);
    std::memcpy(tail, p + n - k, k);
    return tail[0] ^ (tail[1] * 0x9e3779b97f4a7c15ULL) ^ n;
  }

  // Whether datagrams from `from` are a copier's, dropped unread.
  bool Dropped(const sockAddr& from, Clock::time_point now) {
    std::erase_if(copiers_, [now](const copier& c) { return c.until <= now; });
    return std::any_of(copiers_.begin(), copiers_.end(), [&](const copier& c) { return sameAddress(c.from, from); });
  }
  // A datagram from `from`, not the validated address, after which the
  // path is at `from`.
  void Moved(const sockAddr& from, std::uint64_t fp) {
    if (!sameAddress(from, suspect_)) {
      suspect_ = from;
      seen_.clear();
      next_ = 0;
    }
    if (seen_.size() < kSeen) {
      seen_.push_back(fp);
    } else {
      seen_[next_] = fp;
      next_ = (next_ + 1) % kSeen;
    }
  }
  bool Watching() const { return !seen_.empty(); }
  // A datagram from the validated address: one that came from the address
  // the path moved to as well shows a copier there.
  void FromValidated(std::uint64_t fp, Clock::time_point now) {
    if (std::find(seen_.begin(), seen_.end(), fp) == seen_.end()) return;
    if (copiers_.size() == kCopiers) copiers_.erase(copiers_.begin());
    copiers_.push_back(copier{suspect_, now + kCopierDropped});
    Reset();
  }
  // The path was validated: what came from elsewhere before proves nothing.
  void Reset() {
    suspect_ = {};
    seen_.clear();
    next_ = 0;
  }

 private:
  // Datagrams remembered from the address the path moved to: enough for
  // the copies a copier gets in ahead of their originals.
  static constexpr std::size_t kSeen = 128;
  static constexpr std::size_t kCopiers = 4;
  // How long a copier's datagrams are dropped: should its address ever be
  // the peer's new one, the connection follows it after that.
  static constexpr std::chrono::seconds kCopierDropped{10};
  struct copier {
    sockAddr from;
    Clock::time_point until;
  };
  sockAddr suspect_;
  std::vector<std::uint64_t> seen_;
  std::size_t next_ = 0;
  std::vector<copier> copiers_;
};

// Stream bytes written and kept until the peer has acknowledged them: ngtcp2
// sends and resends them from here without a copy of its own.
struct txChunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t len = 0;
};

class quicCarrier;

class quicConnection final : public quicConn {
 public:
  explicit quicConnection(quicConnSetup setup)
      : setup_(std::move(setup)),
        timer_(setup_.strand),
        closeTimer_(setup_.strand),
        stateWake_(setup_.strand),
        readWake_(setup_.strand),
        writeWake_(setup_.strand) {
    tlsState_.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<quicConnection*>(ref->user_data)->conn_;
    };
    tlsState_.ref.user_data = this;
    tlsState_.serverName = setup_.serverName;
    remote_ = setup_.remote;
    local_ = setup_.local;
  }

  ~quicConnection() override { release(); }

  base::Result<void> init(bool server, const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid) {
    server_ = server;
    const QUICConfig& c = setup_.config;
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = onClientInitial;
      cb.path_validation = onPathValidation;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.extend_max_local_streams_bidi = onExtendStreams;
      cb.handshake_confirmed = onHandshakeConfirmed;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomFill(dest, len); };
    cb.get_new_connection_id = onNewCID;
    cb.remove_connection_id = onRemoveCID;
    cb.handshake_completed = onHandshakeCompleted;
    cb.recv_stream_data = onStreamData;
    cb.acked_stream_data_offset = onAcked;
    cb.stream_open = onStreamOpen;
    cb.stream_close = onStreamClose;
    cb.stream_reset = onStreamReset;
    cb.stream_stop_sending = onStopSending;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quicNow();
    settings.handshake_timeout = ns(c.HandshakeIdleTimeout);
    settings.max_stream_window = c.MaxStreamReceiveWindow;
    settings.max_window = c.MaxConnectionReceiveWindow;
    settings.max_tx_udp_payload_size = kMaxUDPPayload;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    if (std::getenv("KORVANE_QUIC_DEBUG") != nullptr) {
      settings.log_printf = debugLog;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = c.InitialStreamReceiveWindow;
    params.initial_max_stream_data_bidi_remote = c.InitialStreamReceiveWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = c.InitialConnectionReceiveWindow;
    params.initial_max_streams_bidi = static_cast<std::uint64_t>(c.MaxIncomingStreams);
    params.initial_max_streams_uni = static_cast<std::uint64_t>(c.MaxIncomingUniStreams);
    params.max_idle_timeout = ns(c.MaxIdleTimeout);
    params.max_datagram_frame_size = 0;
    // The hub must follow an edge whose NAT moves it to another address
    // (an address pool, a failover to another uplink), which it cannot tell
    // from an active migration: ngtcp2 drops every packet from a new peer
    // address of a server that announced it does not support migration, so
    // the hub does not announce that. The new path is still validated before
    // it is trusted, and until then ngtcp2 sends on it at most three times
    // what it received there. The hub itself never moves: the edge says so.
    params.disable_active_migration = server ? 0 : 1;

    ngtcp2_path path{{const_cast<sockaddr*>(setup_.local.sa()), setup_.local.len},
                     {const_cast<sockaddr*>(setup_.remote.sa()), setup_.remote.len},
                     nullptr};
    int rv = 0;
    if (server) {
      settings.token = hd->token;
      params.original_dcid = *odcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      const ngtcp2_cid scid = randomCID();
      if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, setup_.resetSecret.data(),
                                                       setup_.resetSecret.size(), &scid) != 0) {
        return base::Fail(base::Error("transport: QUIC stateless reset token"));
      }
      params.stateless_reset_token_present = 1;
      rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &path, hd->version, &cb, &settings, &params, nullptr,
                                  this);
      if (rv == 0) {
        ownCIDs_.push_back(hd->dcid);  // the listener routes it
        addCID(scid);
      }
    } else {
      randomFill(setup_.resetSecret.data(), setup_.resetSecret.size());
      const ngtcp2_cid dcid = randomCID();
      const ngtcp2_cid scid = randomCID();
      rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, this);
    }
    if (rv != 0) return base::Fail(base::Errorf("transport: QUIC connection: {}", ngtcp2_strerror(rv)));
    auto session = setup_.tls->NewSession(&tlsState_);
    if (!session) return base::Fail(session.error());
    tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(c.KeepAlivePeriod));
    ngtcp2_path_storage_zero(&pathSeen_);
    ngtcp2_path_copy(&pathSeen_.path, ngtcp2_conn_get_path(conn_));
    return {};
  }

  // quicConn.

  void Start(std::optional<rxDatagram> initial) override {
    if (started_ || phase_ == Phase::Ended) return;
    started_ = true;
    if (server_) {
      // Until the client's Initial has given us its keys, ngtcp2 has nothing
      // to protect a packet with and must not be asked to write one.
      if (initial) processDatagram(*initial);
      if (phase_ == Phase::Ended) return;
      if (!initialKeys_) {
        end(base::Error("transport: QUIC connection dropped"));
        return;
      }
    }
    if (setup_.socket->connected) startReceiving(setup_.socket);  // else the listener delivers
    auto early = std::move(early_);
    early_.clear();
    for (auto& d : early) {
      if (!processDatagram(d)) break;
    }
    afterInput();  // the client's first Initial, the server's first flight
  }

  void Deliver(std::vector<rxDatagram> batch) override {
    if (!started_) {
      for (auto& d : batch) early_.push_back(std::move(d));
      return;
    }
    if (phase_ == Phase::Ended) return;
    if (setup_.socket->connected) {
      // With a socket of our own, what the listener's socket gets for us
      // comes from another address than our peer's: the peer moved (a
      // NAT's new mapping), or someone sends copies of its datagrams. A copy
      // read first would make its original, which may already wait on our
      // socket, a duplicate, and a new packet from the other address moves
      // the path there. So these wait until the receive loop has found our
      // socket empty.
      for (auto& d : batch) {
        if (handedOverBytes_ + d.len > kHandedOverBytes) break;  // lost, as in a full socket
        handedOverBytes_ += d.len;
        handedOver_.push_back(std::move(d));
      }
      boost::system::error_code ec;
      if (rxWait_) rxWait_->cancel(ec);
      return;
    }
    for (auto& d : batch) {
      if (!processDatagram(d)) break;
    }
    afterInput();
  }

  asio::awaitable<base::Result<void>> AwaitEstablished(base::Context ctx) override {
    // On the server, a peer that completed its handshake may open its
    // stream, send, end it and close before the task waiting here runs: the
    // connection counts as established all the same, and what its stream
    // holds is judged next, as AwaitStream does.
    co_return co_await waitState(ctx, [this] { return established_; }, server_);
  }

  asio::awaitable<base::Result<void>> AwaitStream(base::Context ctx) override {
    // Once the peer's stream is there, what it sent on it stays readable
    // even when the connection has ended since (the peer may send, end and
    // close before this task runs): the preface check judges it.
    co_return co_await waitState(ctx, [this] { return streamId_ >= 0; }, true);
  }

  asio::awaitable<base::Result<void>> OpenStream(base::Context ctx) override {
    auto ready = [this] {
      if (phase_ == Phase::Ended || streamId_ >= 0) return true;
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        streamId_ = id;
        return true;
      }
      return false;  // NGTCP2_ERR_STREAM_ID_BLOCKED: no credit yet
    };
    co_return co_await waitState(ctx, ready);
  }

  void CloseWith(std::uint64_t code, std::string_view reason) override {
    if (phase_ == Phase::Ended) return;
    localClosed_ = true;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    sendClose(cc);
    end(base::Errorf("transport: QUIC connection closed: code {} {}", code, base::Quote(reason)));
  }

  void Refuse(std::string_view reason) override {
    if (phase_ == Phase::Ended) return;
    localClosed_ = true;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED,
                                                      reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
    sendClose(cc);
    end(base::Errorf("transport: QUIC connection refused: {}", reason));
  }

  std::unique_ptr<Carrier> MakeCarrier() override;
  Strand GetStrand() const override { return setup_.strand; }
  bool Ended() const override { return ended_.load(); }

  // The carrier's operations, on the strand.

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    auto self = shared_from_this();
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      if (localClosed_) co_return base::Fail(ErrClosed);
      if (rxPos_ < rx_.size()) co_return take(buf);
      if (rxFin_) co_return base::Fail(base::ErrEOF);
      if (rxErr_) co_return base::Fail(*rxErr_);
      if (phase_ == Phase::Ended) co_return base::Fail(endError(true));
      const Deadline d = readDeadline();
      // Unlike a TLS record, a stream read cut by its deadline loses
      // nothing: the carrier stays open, and its owner decides what follows
      // (the listener closes a connection whose preface is late with its
      // own reason).
      if (d != Deadline{} && d <= Clock::now()) co_return base::Fail(ErrDeadlineExceeded);
      // Bytes that arrive while this read waits go straight into its buffer.
      pendingRead_ = buf;
      direct_ = 0;
      readWake_.expires_at(d == Deadline{} ? Clock::time_point::max() : d);
      co_await readWake_.async_wait(tupled);
      pendingRead_ = {};
      if (direct_ > 0) {
        const std::size_t n = direct_;
        direct_ = 0;
        consumed(n);
        co_return n;
      }
    }
  }

  asio::awaitable<base::Result<void>> write(std::span<const asio::const_buffer> bufs) {
    auto self = shared_from_this();
    if (localClosed_) co_return base::Fail(ErrClosed);
    if (auto err = writeError()) co_return base::Fail(*err);
    const Deadline d = writeDeadline();
    if (d != Deadline{} && d <= Clock::now()) co_return base::Fail(ErrDeadlineExceeded);
    // The write timeout counts from the write's last progress (room made by
    // the peer's acknowledgements), not from its start: across a slow path
    // a large write takes long and still moves.
    const auto timeout = writeTimeout();
    Deadline limit;
    const auto moved = [&] {
      limit = d;
      if (timeout > std::chrono::nanoseconds::zero()) {
        const Deadline byTimeout = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        if (limit == Deadline{} || byTimeout < limit) limit = byTimeout;
      }
    };
    moved();
    bool wrote = false;
    for (const auto& b : bufs) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        const std::uint64_t room = kSendBufferBytes - std::min(kSendBufferBytes, txWritten_ - txAcked_);
        if (room == 0) {
          flush();
          writeWake_.expires_at(limit == Deadline{} ? Clock::time_point::max() : limit);
          co_await writeWake_.async_wait(tupled);
          if (localClosed_) co_return base::Fail(ErrClosed);
          if (auto err = writeError()) co_return base::Fail(*err);
          if (limit != Deadline{} && Clock::now() >= limit &&
              kSendBufferBytes <= txWritten_ - txAcked_) {
            // Part of the write is in the stream and part is not: the
            // stream cannot go on.
            CloseWith(kQUICCloseNormal, "");
            co_return base::Fail(ErrDeadlineExceeded);
          }
          if (kSendBufferBytes > txWritten_ - txAcked_) moved();
          continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
        append(p, n);
        p += n;
        left -= n;
        wrote = true;
      }
    }
    if (wrote) flush();
    co_return base::Result<void>{};
  }

  // Close of the carrier: the stream's end (FIN) follows the bytes written,
  // and the connection closes once the peer has acknowledged all of them, or
  // is reset when the close timeout passes first. The close timeout counts
  // from the close or from the peer's last datagram, whichever came first: a
  // peer silent for that long has nothing more to acknowledge (the owner
  // closes a carrier whose peer fell silent, as when only our way to the
  // peer is lost), and while its end waits behind what the peer has not
  // taken, the peer, who may still hear us, learns of the close only when
  // the connection's close is sent.
  void beginClose() {
    if (localClosed_ && phase_ != Phase::Established) return;
    localClosed_ = true;
    wakeAll();
    if (phase_ == Phase::Ended) return;
    if (phase_ != Phase::Established || streamId_ < 0) {
      CloseWith(kQUICCloseNormal, "");
      return;
    }
    phase_ = Phase::Closing;
    // What the peer still sends is taken and dropped, so that its writes
    // do not stall while ours drain.
    consumed(rx_.size() - rxPos_);
    rx_.clear();
    rxPos_ = 0;
    txFin_ = true;
    closeStarted_ = Clock::now();
    armCloseTimer();
    flush();
    checkDrained();
  }

  void armCloseTimer() {
    const auto timeout = std::chrono::duration_cast<Clock::duration>(setup_.config.CloseTimeout);
    closeTimer_.expires_at(std::min(closeStarted_, peerHeard_) + timeout);
    closeTimer_.async_wait([self = shared_from_this(), this](const boost::system::error_code& ec) {
      if (ec || phase_ != Phase::Closing) return;
      // The peer spoke since the timer was set: it may still acknowledge.
      if (Clock::now() < std::min(closeStarted_, peerHeard_) + setup_.config.CloseTimeout) {
        armCloseTimer();
        return;
      }
      if (streamId_ >= 0) ngtcp2_conn_shutdown_stream(conn_, streamId_, kQUICCloseNormal);
      CloseWith(kQUICCloseNormal, "");
    });
  }

  std::mutex mu;  // guards the deadlines, the write timeout and the addresses
  Deadline readDeadline_{}, writeDeadline_{};
  std::chrono::nanoseconds writeTimeout_{0};
  std::atomic<bool> closeRequested{false};

  // The deadline of a waiting read or write changed: it looks again.
  void rearmWaits() {
    readWake_.cancel();
    writeWake_.cancel();
  }

  NetAddr localAddr() {
    std::lock_guard lock(mu);
    return local_.Net();
  }
  NetAddr remoteAddr() {
    std::lock_guard lock(mu);
    return remote_.Net();
  }

 private:
  enum class Phase { Handshake, Established, Closing, Ended };

  Deadline readDeadline() {
    std::lock_guard lock(mu);
    return readDeadline_;
  }
  Deadline writeDeadline() {
    std::lock_guard lock(mu);
    return writeDeadline_;
  }
  std::chrono::nanoseconds writeTimeout() {
    std::lock_guard lock(mu);
    return writeTimeout_;
  }

  std::optional<base::Error> writeError() const {
    if (txErr_) return txErr_;
    if (phase_ == Phase::Ended) return endError(false);
    return std::nullopt;
  }

  // Why the connection ended, as its reads (`reading`) or writes see it. A
  // peer that closed with code 0 ended the stream cleanly for its reads.
  base::Error endError(bool reading) const {
    if (reading && cleanEnd_) return base::ErrEOF;
    if (endErr_) return *endErr_;
    return ErrClosed;
  }

  std::size_t take(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), rx_.size() - rxPos_);
    std::memcpy(buf.data(), rx_.data() + rxPos_, n);
    rxPos_ += n;
    if (rxPos_ == rx_.size()) {
      rx_.clear();
      rxPos_ = 0;
    }
    consumed(n);
    return n;
  }

  // The reader took `n` bytes: the peer may send as many more.
  void consumed(std::size_t n) {
    if (n == 0 || conn_ == nullptr || streamId_ < 0 || phase_ == Phase::Ended) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId_, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    scheduleFlush();
  }

  void append(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (tx_.empty() || tx_.back().len == kTxChunkBytes) {
        txChunk c;
        if (!spare_.empty()) {
          c.data = std::move(spare_.back());
          spare_.pop_back();
        } else {
          c.data = std::make_unique_for_overwrite<std::uint8_t[]>(kTxChunkBytes);
        }
        tx_.push_back(std::move(c));
      }
      txChunk& last = tx_.back();
      const std::size_t k = std::min(n, kTxChunkBytes - last.len);
      std::memcpy(last.data.get() + last.len, p, k);
      last.len += k;
      p += k;
      n -= k;
      txWritten_ += k;
    }
  }

  // The unsent stream bytes as a vector for ngtcp2.
  std::size_t unsentVec(ngtcp2_vec* vec, std::size_t max) const {
    std::size_t count = 0;
    std::uint64_t off = txBase_;
    for (const auto& c : tx_) {
      if (count == max) break;
      const std::uint64_t end = off + c.len;
      if (end > txSent_) {
        const std::size_t skip = txSent_ > off ? static_cast<std::size_t>(txSent_ - off) : 0;
        vec[count].base = c.data.get() + skip;
        vec[count].len = c.len - skip;
        ++count;
      }
      off = end;
    }
    return count;
  }

  void wakeAll() {
    stateWake_.cancel();
    readWake_.cancel();
    writeWake_.cancel();
  }

  // Waits on the strand until `ready` holds, the connection ends or `ctx` ends.
  // `ready` after the end counts only with `evenIfEnded`.
  template <typename Pred>
  asio::awaitable<base::Result<void>> waitState(base::Context ctx, Pred ready, bool evenIfEnded = false) {
    auto self = shared_from_this();
    base::ScopedHook hook(ctx, [weak = weak_from_this(), strand = setup_.strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) static_cast<quicConnection*>(s.get())->stateWake_.cancel();
      });
    });
    for (;;) {
      if (ready()) {
        if (phase_ == Phase::Ended && !evenIfEnded) co_return base::Fail(endError(false));
        co_return base::Result<void>{};
      }
      if (phase_ == Phase::Ended) co_return base::Fail(endError(false));
      if (auto err = ctx.Err()) co_return base::Fail(*err);
      stateWake_.expires_at(Clock::time_point::max());
      co_await stateWake_.async_wait(tupled);
    }
  }

  // Feeds one datagram (or a coalesced run) to ngtcp2. False when the
  // connection ended on it.
  bool processDatagram(const rxDatagram& d) {
    if (phase_ == Phase::Ended || conn_ == nullptr) return false;
    sockAddr local = setup_.local;
    if (!d.local.empty()) {
      // A listener bound to every address: the address the peer sent to,
      // with the listener's port.
      local = d.local.WithPortOf(setup_.socket->local);
      if (!sameAddress(local, setup_.local)) {
        setup_.local = local;
        std::lock_guard lock(mu);
        local_ = local;
      }
    }
    // Only a server follows its peer to another address.
    const bool fromValidated = !server_ || sameAddress(d.remote, setup_.remote);
    if (!fromValidated && copies_.Dropped(d.remote, Clock::now())) return true;
    ngtcp2_path path{{local.sa(), local.len}, {const_cast<sockaddr*>(d.remote.sa()), d.remote.len}, nullptr};
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = quicNow();
    const std::size_t seg = d.segment == 0 ? d.len : d.segment;
    for (std::size_t off = 0; off < d.len; off += seg) {
      const std::size_t n = std::min(seg, d.len - off);
      const std::uint8_t* p = d.data.get() + off;
      if (fromValidated && copies_.Watching()) copies_.FromValidated(copyWatch::Fingerprint(p, n), Clock::now());
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, p, n, ts);
      if (rv != 0) {
        onReadError(rv);
        if (phase_ == Phase::Ended) return false;
      } else {
        peerHeard_ = fromTs(ts);
      }
      if (!fromValidated && sameAddress(fromAddr(ngtcp2_conn_get_path(conn_)->remote), d.remote)) {
        copies_.Moved(d.remote, copyWatch::Fingerprint(p, n));
      }
    }
    return true;
  }

  void afterInput() {
    if (phase_ == Phase::Ended) return;
    if (pendingConsumed_ > 0) {
      const std::size_t n = pendingConsumed_;
      pendingConsumed_ = 0;
      consumed(n);
    }
    flush();
    checkDrained();
  }

  void onReadError(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && cc.error_code == kQUICCloseNormal) {
          cleanEnd_ = true;
          end(base::Error("transport: QUIC connection closed by peer"));
        } else {
          end(peerCloseError(cc));
        }
        return;
      }
      case NGTCP2_ERR_CLOSING:
        return;
      case NGTCP2_ERR_DROP_CONN:
        end(base::Error("transport: QUIC connection dropped"));
        return;
      case NGTCP2_ERR_CRYPTO: {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        sendClose(cc);
        end(handshakeError());
        return;
      }
      default: {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        sendClose(cc);
        if (tlsState_.verifyErr) {
          end(handshakeError());
        } else {
          end(base::Errorf("transport: QUIC: {}", ngtcp2_strerror(rv)));
        }
        return;
      }
    }
  }

  base::Error handshakeError() const {
    if (tlsState_.verifyErr) return *tlsState_.verifyErr;
    const int alert = conn_ != nullptr ? ngtcp2_conn_get_tls_alert(conn_) : 0;
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return base::Errorf("tls: handshake failed: alert {} ({})", alert, name != nullptr ? name : "unknown");
  }

  // Whether ngtcp2 may be asked to write: a server connection has no keys
  // to protect any packet with before the client's Initial gave it some.
  bool canWrite() const { return conn_ != nullptr && (!server_ || initialKeys_); }

  void sendClose(const ngtcp2_connection_close_error& cc) {
    if (!canWrite() || closeSent_) return;
    closeSent_ = true;
    std::uint8_t buf[kMaxUDPPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, quicNow());
    if (n <= 0) return;
    sendAside(buf, static_cast<std::size_t>(n), fromAddr(ps.path.remote));  // best effort, as on the wire
  }

  static sockAddr fromAddr(const ngtcp2_addr& a) {
    sockAddr s;
    if (a.addr != nullptr && a.addrlen <= sizeof s.ss) {
      std::memcpy(&s.ss, a.addr, a.addrlen);
      s.len = a.addrlen;
    }
    return s;
  }

  // Sends `runs` from `at` on to `to`: on the connection's own socket when
  // that is connected to `to` (always so on the client), else, for a peer
  // that has moved, on the listener's socket, from the listener's address.
  int sendRunsTo(const sockAddr& to, std::span<const txRun> runs, txCursor& at) {
    udpSocket& own = *setup_.socket;
    if (!server_ || to.empty() || (own.connected && sameAddress(own.remote, to))) {
      return sendRuns(own, own.connected ? nullptr : &to, own.wildcard ? &setup_.local : nullptr, runs, at);
    }
    udpSocket& out = setup_.listenerSocket ? *setup_.listenerSocket : own;
    return sendRuns(out, &to, out.wildcard ? &setup_.local : nullptr, runs, at);
  }

  // One packet sent at once, outside the batch; lost when the socket cannot
  // take it now, which loss recovery mends.
  void sendAside(const std::uint8_t* p, std::size_t n, const sockAddr& to) {
    txRun run{p, n, n};
    txCursor at;
    if (int err = sendRunsTo(to, std::span(&run, 1), at); err != 0 && err != EAGAIN) {
      sendRunsTo(to, std::span(&run, 1), at);  // the error was a report, now cleared
    }
  }

  void scheduleFlush() {
    if (flushScheduled_) return;
    flushScheduled_ = true;
    asio::post(setup_.strand, [self = shared_from_this(), this] {
      flushScheduled_ = false;
      flush();
    });
  }

  // Builds what ngtcp2 has to send (stream bytes, acknowledgements, control
  // frames) into runs of equal-sized packets and sends them in one batch.
  void flush() {
    if (phase_ == Phase::Ended || !canWrite()) return;
    if (txBlocked_) {
      flushAgain_ = true;
      return;
    }
    const ngtcp2_tstamp ts = quicNow();
    // Room for the largest packet (a path MTU probe); the quantum counts in
    // packets of the path's size.
    const std::size_t maxPkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxUDPPayload);
    const std::size_t pathPkt = std::max<std::size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    const std::size_t maxPkts = std::clamp<std::size_t>(quantum / pathPkt, 1, kMaxBatchPackets);
    txBuf_.resize(kMaxBatchPackets * kMaxUDPPayload);
    runs_.clear();
    std::size_t used = 0, pkts = 0;
    bool runOpen = false;  // the last run still takes packets of its segment size
    bool streamBlocked = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    while (pkts < maxPkts) {
      std::uint8_t* dst = txBuf_.data() + used;
      ngtcp2_ssize nwrite = 0;
      for (;;) {
        ngtcp2_vec vec[16];
        std::size_t cnt = 0;
        std::int64_t sid = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        const bool haveData = txSent_ < txWritten_;
        if (streamId_ >= 0 && !streamBlocked && !finSent_ && !txErr_ && (haveData || txFin_)) {
          sid = streamId_;
          cnt = unsentVec(vec, 16);
          // FIN only with the last of the bytes.
          if (txFin_ && unsentInVec(vec, cnt) == txWritten_ - txSent_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dst, maxPkt, &ndatalen, flags, sid,
                                           cnt > 0 ? vec : nullptr, cnt, ts);
        if (ndatalen >= 0 && sid >= 0) {
          txSent_ += static_cast<std::uint64_t>(ndatalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && txSent_ == txWritten_) finSent_ = true;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          streamBlocked = true;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (!txErr_) txErr_ = base::Error("transport: QUIC stream closed by peer");
          writeWake_.cancel();
          continue;
        }
        break;
      }
      if (nwrite < 0) {
        onReadError(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) break;
      const auto n = static_cast<std::size_t>(nwrite);
      const sockAddr to = fromAddr(ps.path.remote);
      if (pkts == 0) {
        txTo_ = to;
      } else if (!sameAddress(to, txTo_)) {
        // A packet for another path (a peer that moved, or our probe of
        // its new address) goes on its own.
        sendAside(dst, n, to);
        ++pkts;
        continue;
      }
      if (runOpen && n <= runs_.back().segment) {
        runs_.back().len += n;
        if (n < runs_.back().segment) runOpen = false;  // a short packet ends its run
      } else {
        runs_.push_back(txRun{dst, n, n});
        runOpen = true;
      }
      used += n;
      ++pkts;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    txAt_ = {};
    if (!runs_.empty()) sendPending();
    if (pkts == maxPkts && !txBlocked_) scheduleFlush();  // more may wait: after others had their turn
    rearmTimer();
  }

  static std::uint64_t unsentInVec(const ngtcp2_vec* vec, std::size_t cnt) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < cnt; ++i) n += vec[i].len;
    return n;
  }

  // Sends runs_ from txAt_; waits for room in the socket when it is full.
  void sendPending() {
    int err = sendRunsTo(txTo_, runs_, txAt_);
    if (err != 0 && err != EAGAIN) {
      if (!server_ && !established_) {
        // The hub's address refused the datagram (no one listens there):
        // the dial fails now rather than at its timeout.
        end(base::Errorf("transport: QUIC: {}", std::strerror(err)));
        return;
      }
      // A report that the peer cannot be reached, which anyone on or off
      // the path can forge: it cleared the socket's error, so the rest goes
      // out now. A peer that is really gone is left to the idle timeout.
      err = sendRunsTo(txTo_, runs_, txAt_);
      if (err != EAGAIN) return;  // anything else is lost, as a dropped datagram would be
    }
    if (err == EAGAIN) {
      txBlocked_ = true;
      if (!txWait_) txWait_ = std::make_shared<asio::posix::stream_descriptor>(setup_.strand, ::dup(setup_.socket->fd.get()));
      txWait_->async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this(), this, w = txWait_](const boost::system::error_code& ec) {
                            if (w != txWait_) return;  // a wait on a socket since replaced
                            txBlocked_ = false;
                            if (ec || phase_ == Phase::Ended) return;
                            sendPending();
                            if (!txBlocked_ && flushAgain_) {
                              flushAgain_ = false;
                              flush();
                            }
                          });
    }
  }

  void rearmTimer() {
    if (phase_ == Phase::Ended || !canWrite()) return;
    watchPath();
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == armedExpiry_) return;
    // A timer set for earlier stays, and looks again when it fires: the
    // expiry moves later with nearly every acknowledgement, and setting the
    // thread's earliest timer anew costs a system call each time.
    if (armedExpiry_ != 0 && armedExpiry_ < expiry) return;
    armedExpiry_ = expiry;
    if (expiry == UINT64_MAX) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(fromTs(expiry));
    timer_.async_wait([self = shared_from_this(), this, expiry](const boost::system::error_code& ec) {
      if (ec || phase_ == Phase::Ended || expiry != armedExpiry_) return;
      armedExpiry_ = 0;
      int rv = ngtcp2_conn_handle_expiry(conn_, quicNow());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end(base::Error("transport: QUIC connection idle timeout"));
        return;
      }
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end(base::Error("transport: QUIC handshake timeout"));
        return;
      }
      if (rv != 0) {
        onReadError(rv);
        return;
      }
      flush();
      checkDrained();
    });
  }

  // ngtcp2 starts congestion control and loss detection anew whenever the
  // connection's path changes (the peer moved, an unproven new path was
  // given up, or an address that raced the peer's datagrams was left for
  // the peer's again), and forgets the timer that would resend what is in
  // flight. What was sent on the path just left waits for an
  // acknowledgement that will not come; when it carried the credit the peer
  // waits for (MAX_DATA), neither side sends again until the keep-alive,
  // seconds later. So after a change the keep-alive is due at once until
  // ngtcp2 has a loss-detection timer again: the PING it then sends is
  // acknowledged, and the old packets are declared lost and sent again.
  // Called after each flush, where every path change has happened.
  void watchPath() {
    const ngtcp2_path* now = ngtcp2_conn_get_path(conn_);
    if (ngtcp2_path_eq(now, &pathSeen_.path) == 0) {
      ngtcp2_path_copy(&pathSeen_.path, now);
      probingPath_ = true;
      ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
      return;
    }
    if (!probingPath_) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    if (cs.loss_detection_timer == UINT64_MAX) return;
    probingPath_ = false;
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(setup_.config.KeepAlivePeriod));
  }

  void checkDrained() {
    if (phase_ != Phase::Closing) return;
    if ((finSent_ && txAcked_ >= txWritten_) || txErr_ || streamClosed_) {
      CloseWith(kQUICCloseNormal, "");
    }
  }

  // The connection is over: everything waiting is woken, the listener
  // forgets its connection IDs, and the ngtcp2 and TLS state is freed.
  void end(base::Error why) {
    if (phase_ == Phase::Ended) return;
    auto keep = shared_from_this();  // the listener's table may hold the last other reference
    phase_ = Phase::Ended;
    ended_ = true;
    if (!endErr_) endErr_ = std::move(why);
    timer_.cancel();
    closeTimer_.cancel();
    wakeAll();
    if (txWait_) {
      boost::system::error_code ec;
      txWait_->close(ec);
    }
    if (rxWait_) {
      boost::system::error_code ec;
      rxWait_->cancel(ec);
    }
    handedOver_.clear();
    handedOverBytes_ = 0;
    if (auto router = setup_.router.lock()) router->Ended(this);
    release();
  }

  void release() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (tls_ != nullptr) gnutls_deinit(tls_);
    tls_ = nullptr;
  }

  void startReceiving(std::shared_ptr<udpSocket> sock) {
    auto self = std::static_pointer_cast<quicConnection>(shared_from_this());
    rxWait_ = std::make_shared<asio::posix::stream_descriptor>(setup_.strand, ::dup(sock->fd.get()));
    asio::co_spawn(setup_.strand, receiveLoop(self, std::move(sock), rxWait_), asio::detached);
  }

  // A connection with a socket of its own reads it on its strand, until the
  // connection ends or moves to another socket.
  asio::awaitable<void> receiveLoop([[maybe_unused]] std::shared_ptr<quicConnection> self,
                                    std::shared_ptr<udpSocket> sock,
                                    std::shared_ptr<asio::posix::stream_descriptor> wait) {
    // A handshake gets two buffers: anyone can start one without proving
    // anything, and the hub holds hundreds of them at once. The batch grows
    // once the peer is established.
    std::vector<rxDatagram> slots(established_ ? kConnRxSlots : kHandshakeRxSlots);
    // The loop is started from inside ngtcp2's calls too (a validated path
    // gives the connection a new socket while ngtcp2 is still reading the
    // packet that proved it), and co_spawn runs its first step at once on the
    // strand it is already on: it reads nothing before that call returned,
    // since ngtcp2 may not be given another packet in the middle of one.
    co_await asio::post(setup_.strand, use_awaitable);
    while (phase_ != Phase::Ended && sock == setup_.socket) {
      if (established_ && slots.size() < kConnRxSlots) slots.resize(kConnRxSlots);
      const auto got = receiveBatch(sock->fd.get(), slots);
      if (got < 0) {
        if (-got == ECONNREFUSED && !server_ && !established_) {
          // Nothing listens at the hub's address: the dial fails at once.
          end(base::Errorf("transport: QUIC: {}", std::strerror(ECONNREFUSED)));
          break;
        }
        // Anything else is transient for a datagram socket, a refusal of a
        // connection that is up included: anyone can forge the report that
        // causes it. A peer really gone is left to the idle timeout (and the
        // session's heartbeat), as on the listener's socket.
      }
      for (std::ptrdiff_t i = 0; i < got; ++i) {
        auto& d = slots[static_cast<std::size_t>(i)];
        if (server_ && !isOwn(d)) {
          if (auto router = setup_.router.lock()) router->Reroute(std::move(d));
          continue;
        }
        if (!processDatagram(d)) break;
      }
      // Our socket was found empty (or failed once, which says nothing about
      // it): what the listener handed over came after all it held.
      const bool full = got > 0 && static_cast<std::size_t>(got) == slots.size();
      const bool handed = !full && !handedOver_.empty();
      if (handed) takeHandedOver();
      if (got > 0 || handed) afterInput();
      if (full) {
        co_await asio::post(setup_.strand, use_awaitable);
        continue;
      }
      if (got > 0) continue;  // read again: more may have come meanwhile
      auto [ec] = co_await wait->async_wait(asio::posix::stream_descriptor::wait_read, tupled);
      if (ec && phase_ != Phase::Ended && ec != asio::error::operation_aborted) break;
    }
    boost::system::error_code ec;
    wait->close(ec);
  }

  // Feeds ngtcp2 the datagrams the listener handed over, in their order.
  void takeHandedOver() {
    auto batch = std::move(handedOver_);
    handedOver_.clear();
    handedOverBytes_ = 0;
    for (auto& d : batch) {
      if (!processDatagram(d)) break;
    }
  }

  // ngtcp2 callbacks: they run inside ngtcp2 calls made on the strand.

  static quicConnection* self(void* user) { return static_cast<quicConnection*>(user); }

  static int onClientInitial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void* user) {
    const int rv = ngtcp2_crypto_recv_client_initial_cb(conn, dcid, user);
    if (rv == 0) self(user)->initialKeys_ = true;
    return rv;
  }

  static int onPathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                              void* user) {
    if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) self(user)->followPath(*path);
    return 0;
  }

  // The peer proved that it is at `path` now (a NAT gave its flow a new
  // address): our datagrams go there, on a socket of our own connected to
  // it where we can have one. The old socket goes, so that it holds on
  // neither to the peer's datagrams nor to an address that may be another
  // peer's next.
  void followPath(const ngtcp2_path& path) {
    const sockAddr remote = fromAddr(path.remote);
    if (remote.empty()) return;
    {
      std::lock_guard lock(mu);
      remote_ = remote;
    }
    setup_.remote = remote;
    copies_.Reset();
    const udpSocket& own = *setup_.socket;
    if (!setup_.listenerSocket || (own.connected && sameAddress(own.remote, remote))) return;
    std::shared_ptr<udpSocket> next = setup_.listenerSocket;
    if (auto mine = peerSocket(*setup_.listenerSocket, setup_.local, remote)) next = std::move(*mine);
    if (next == setup_.socket) return;
    setup_.socket = std::move(next);
    boost::system::error_code ec;
    if (rxWait_) rxWait_->cancel(ec);  // the old socket's loop sees the move and ends
    rxWait_.reset();
    if (txWait_) {
      txWait_->close(ec);
      txWait_.reset();
      if (txBlocked_) {
        txBlocked_ = false;
        scheduleFlush();
      }
    }
    if (setup_.socket->connected) {
      startReceiving(setup_.socket);
    } else if (!handedOver_.empty()) {
      // No socket of our own to read first any more; not from inside
      // ngtcp2's call either.
      asio::post(setup_.strand, [self = shared_from_this(), this] {
        if (phase_ == Phase::Ended || setup_.socket->connected) return;
        takeHandedOver();
        afterInput();
      });
    }
  }

  static int onHandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    if (auto r = c->setup_.tls->CheckNegotiated(c->tls_); !r) {
      c->tlsState_.verifyErr = r.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c->server_) c->becomeEstablished();
    return 0;
  }

  static int onHandshakeConfirmed(ngtcp2_conn*, void* user) {
    self(user)->becomeEstablished();
    return 0;
  }

  void becomeEstablished() {
    if (phase_ == Phase::Handshake) phase_ = Phase::Established;
    established_ = true;
    stateWake_.cancel();
  }

  static int onExtendStreams(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user)->stateWake_.cancel();
    return 0;
  }

  static int onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    auto* c = self(user);
    cid->datalen = cidlen;
    randomFill(cid->data, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->setup_.resetSecret.data(), c->setup_.resetSecret.size(),
                                                     cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->addCID(*cid);
    return 0;
  }

  static int onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = self(user);
    std::erase_if(c->ownCIDs_, [cid](const ngtcp2_cid& own) { return ngtcp2_cid_eq(&own, cid) != 0; });
    if (auto router = c->setup_.router.lock()) router->RemoveCID(*cid);
    return 0;
  }

  // Server side: a connection ID of ours, known to the listener's table too.
  void addCID(const ngtcp2_cid& cid) {
    if (!server_) return;
    ownCIDs_.push_back(cid);
    if (auto router = setup_.router.lock()) router->AddCID(cid, shared_from_this());
  }

  // Whether a datagram on our own socket is for us: its first packet's
  // destination is one of our IDs, or unreadable (ngtcp2 judges those).
  bool isOwn(const rxDatagram& d) const {
    const std::size_t seg = d.segment == 0 ? d.len : d.segment;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data.get(), std::min(seg, d.len), kQUICCIDLen) != 0) return true;
    for (const auto& own : ownCIDs_) {
      if (own.datalen == vc.dcidlen && std::memcmp(own.data, vc.dcid, vc.dcidlen) == 0) return true;
    }
    return false;
  }

  static int onStreamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    auto* c = self(user);
    if (c->server_ && c->streamId_ < 0 && ngtcp2_is_bidi_stream(id)) {
      c->streamId_ = id;
      c->stateWake_.cancel();
    }
    return 0;
  }

  static int onStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                          std::size_t len, void* user, void*) {
    auto* c = self(user);
    if (id != c->streamId_) return 0;
    if (c->phase_ == Phase::Closing || c->localClosed_) {
      c->pendingConsumed_ += len;  // dropped, but the peer may send as much again
    } else if (len > 0) {
      std::size_t offset = 0;
      if (!c->pendingRead_.empty() && c->rxPos_ == c->rx_.size() && c->direct_ < c->pendingRead_.size()) {
        offset = std::min(len, c->pendingRead_.size() - c->direct_);
        std::memcpy(c->pendingRead_.data() + c->direct_, data, offset);
        c->direct_ += offset;
      }
      if (offset < len) c->rx_.insert(c->rx_.end(), data + offset, data + len);
      c->readWake_.cancel();
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      c->rxFin_ = true;
      c->readWake_.cancel();
    }
    return 0;
  }

  static int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    auto* c = self(user);
    if (id != c->streamId_) return 0;
    c->txAcked_ = std::max(c->txAcked_, offset + len);
    while (!c->tx_.empty() && c->txBase_ + c->tx_.front().len <= c->txAcked_ &&
           c->txBase_ + c->tx_.front().len <= c->txSent_) {
      c->txBase_ += c->tx_.front().len;
      if (c->tx_.front().len == kTxChunkBytes && c->spare_.size() < 4) {
        c->spare_.push_back(std::move(c->tx_.front().data));
      }
      c->tx_.pop_front();
    }
    c->writeWake_.cancel();
    return 0;
  }

  static int onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* c = self(user);
    if (id != c->streamId_) return 0;
    c->streamClosed_ = true;
    if (!c->rxFin_ && !c->rxErr_) c->rxErr_ = base::Error("transport: QUIC stream closed");
    if (!c->finSent_ && !c->txErr_) c->txErr_ = base::Error("transport: QUIC stream closed");
    c->wakeAll();
    return 0;
  }

  static int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* c = self(user);
    if (id != c->streamId_) return 0;
    if (!c->rxErr_) c->rxErr_ = base::Errorf("transport: QUIC stream reset by peer: code {}", code);
    c->readWake_.cancel();
    return 0;
  }

  static int onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    auto* c = self(user);
    if (id != c->streamId_) return 0;
    if (!c->txErr_) c->txErr_ = base::Errorf("transport: QUIC stream stopped by peer: code {}", code);
    c->writeWake_.cancel();
    return 0;
  }

  quicConnSetup setup_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  quicTLSState tlsState_;
  Phase phase_ = Phase::Handshake;
  std::atomic<bool> ended_{false};
  bool established_ = false;
  std::optional<base::Error> endErr_;
  bool cleanEnd_ = false;
  bool localClosed_ = false;
  bool closeSent_ = false;
  std::int64_t streamId_ = -1;
  bool streamClosed_ = false;
  std::vector<ngtcp2_cid> ownCIDs_;  // server side: the IDs peers reach us by
  copyWatch copies_;                 // server side

  // Receiving.
  std::vector<std::uint8_t> rx_;
  std::size_t rxPos_ = 0;
  bool rxFin_ = false;
  std::optional<base::Error> rxErr_;
  std::span<std::uint8_t> pendingRead_;
  std::size_t direct_ = 0;
  std::size_t pendingConsumed_ = 0;

  // Sending: stream offsets of the first kept byte, and of the bytes
  // acknowledged, handed to ngtcp2 and written.
  std::deque<txChunk> tx_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t txBase_ = 0, txAcked_ = 0, txSent_ = 0, txWritten_ = 0;
  bool txFin_ = false, finSent_ = false;
  std::optional<base::Error> txErr_;
  std::vector<std::uint8_t> txBuf_;
  std::vector<txRun> runs_;
  txCursor txAt_;
  bool txBlocked_ = false, flushAgain_ = false, flushScheduled_ = false;

  asio::steady_timer timer_, closeTimer_;
  Clock::time_point closeStarted_{};
  Clock::time_point peerHeard_ = Clock::now();  // the peer's last datagram that ngtcp2 took
  ngtcp2_tstamp armedExpiry_ = 0;
  ngtcp2_path_storage pathSeen_{};  // the path ngtcp2 sent on, as watchPath last saw it
  bool probingPath_ = false;         // the keep-alive is due at once after a path change
  asio::steady_timer stateWake_, readWake_, writeWake_;
  std::shared_ptr<asio::posix::stream_descriptor> txWait_, rxWait_;
  sockAddr txTo_;  // where runs_ go
  sockAddr local_, remote_;  // guarded by mu
  bool started_ = false;
  bool initialKeys_ = false;  // server: the client's Initial was read
  std::vector<rxDatagram> early_;  // delivered before Start
  // Delivered by the listener to a connection with a socket of its own,
  // waiting for that socket to be read empty.
  std::vector<rxDatagram> handedOver_;
  std::size_t handedOverBytes_ = 0;
};

class quicCarrier final : public Carrier {
 public:
  explicit quicCarrier(std::shared_ptr<quicConnection> c) : c_(std::move(c)) {}
  ~quicCarrier() override { Close(); }

  asio::any_io_executor GetExecutor() override { return c_->GetStrand(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onOwnStrand(ex)) co_return co_await c_->read(buf);
    co_return co_await asio::co_spawn(c_->GetStrand(), c_->read(buf), use_awaitable);
  }

  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onOwnStrand(ex)) co_return co_await c_->write(bufs);
    // Not bound to the caller's cancellation: a write cut short would lose bytes.
    co_return co_await asio::co_spawn(c_->GetStrand(), c_->write(bufs),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
  }

  void SetWriteTimeout(std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(c_->mu);
    c_->writeTimeout_ = timeout;
  }

  void Close() override {
    if (c_->closeRequested.exchange(true)) return;
    asio::post(c_->GetStrand(), [c = c_] { c->beginClose(); });
  }

  transport::Kind Kind() const override { return KindQUIC; }
  NetAddr LocalAddr() const override { return c_->localAddr(); }
  NetAddr RemoteAddr() const override { return c_->remoteAddr(); }

  base::Result<void> SetDeadline(Deadline t) override {
    {
      std::lock_guard lock(c_->mu);
      c_->readDeadline_ = t;
      c_->writeDeadline_ = t;
    }
    notify();
    return {};
  }
  base::Result<void> SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(c_->mu);
      c_->readDeadline_ = t;
    }
    notify();
    return {};
  }
  base::Result<void> SetWriteDeadline(Deadline t) override {
    {
      std::lock_guard lock(c_->mu);
      c_->writeDeadline_ = t;
    }
    notify();
    return {};
  }

 private:
  void notify() {
    asio::post(c_->GetStrand(), [c = c_] { c->rearmWaits(); });
  }
  bool onOwnStrand(const asio::any_io_executor& ex) const {
    const auto* s = ex.target<Strand>();
    return s != nullptr && *s == c_->GetStrand();
  }
  std::shared_ptr<quicConnection> c_;
};

std::unique_ptr<Carrier> quicConnection::MakeCarrier() {
  return std::make_unique<quicCarrier>(std::static_pointer_cast<quicConnection>(shared_from_this()));
}

}  // namespace

base::Result<std::shared_ptr<quicConn>> quicConn::NewServer(quicConnSetup setup, const ngtcp2_pkt_hd& hd,
                                                             const ngtcp2_cid& odcid) {
  auto c = std::make_shared<quicConnection>(std::move(setup));
  if (auto r = c->init(true, &hd, &odcid); !r) return base::Fail(r.error());
  return std::shared_ptr<quicConn>(std::move(c));
}

base::Result<std::shared_ptr<quicConn>> quicConn::NewClient(quicConnSetup setup) {
  auto c = std::make_shared<quicConnection>(std::move(setup));
  if (auto r = c->init(false, nullptr, nullptr); !r) return base::Fail(r.error());
  return std::shared_ptr<quicConn>(std::move(c));
}

}  // namespace korvane::transport
