// Clients that leave their QUIC handshakes half done, as a hostile sender
// does: each sends a real Initial (a TLS 1.3 ClientHello with the carrier's
// ALPN), answers the hub's Retry with the Initial again and its token (so its
// address is proven), reads what the hub sends back and never answers. The
// hub then holds a handshake that cannot finish until its timeout. Each
// client starts again from a new address of 127/8 when its round is over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace korvane::tests {

class HalfHandshakes {
 public:
  // `sources` clients at once against 127.0.0.1:`port`; each keeps an
  // address and port for `round`, for `rounds` rounds in all, and for more
  // rounds while the hub has answered fewer than `flights` handshakes with
  // its first flight (a hub slowed by a busy machine answers fewer in the
  // same time), for at most `longest` more.
  HalfHandshakes(std::uint16_t port, int sources, std::chrono::milliseconds round, int rounds, int flights = 0,
                 std::chrono::seconds longest = std::chrono::seconds(60))
      : port_(port), sources_(sources), round_(round), rounds_(rounds), wantedFlights_(flights), longest_(longest) {
    gnutls_certificate_allocate_credentials(&credentials_);
    thread_ = std::thread([this] { run(); });
  }
  ~HalfHandshakes() {
    stop_ = true;
    thread_.join();
    gnutls_certificate_free_credentials(credentials_);
  }
  HalfHandshakes(const HalfHandshakes&) = delete;
  HalfHandshakes& operator=(const HalfHandshakes&) = delete;

  bool Done() const { return done_; }
  // Waits until every round is over.
  void Wait() {
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Handshakes in which the hub answered the token with its first flight.
  int Flights() const { return flights_.load(); }
  int Retries() const { return retries_.load(); }

 private:
  struct client {
    int fd = -1;
    sockaddr_in local{}, hub{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool retried = false, answered = false;

    ~client() {
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
      if (fd >= 0) ::close(fd);
    }
  };

  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  static void fill(std::uint8_t* p, std::size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(rng());
  }

  std::unique_ptr<client> open(int index) {
    auto c = std::make_unique<client>();
    c->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c->local.sin_family = AF_INET;
    const std::string source = "127.0." + std::to_string(2 + index / 250) + "." + std::to_string(2 + index % 250);
    ::inet_pton(AF_INET, source.c_str(), &c->local.sin_addr);
    c->hub.sin_family = AF_INET;
    c->hub.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &c->hub.sin_addr);
    socklen_t len = sizeof c->local;
    if (::bind(c->fd, reinterpret_cast<sockaddr*>(&c->local), sizeof c->local) != 0 ||
        ::connect(c->fd, reinterpret_cast<sockaddr*>(&c->hub), sizeof c->hub) != 0 ||
        ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&c->local), &len) != 0) {
      return nullptr;
    }

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { fill(dest, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n, void*) {
      cid->datalen = n;
      fill(cid->data, n);
      fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 18;
    params.initial_max_streams_bidi = 1;
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 8;
    fill(dcid.data, 8);
    fill(scid.data, 8);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), sizeof c->local},
                     {reinterpret_cast<sockaddr*>(&c->hub), sizeof c->hub},
                     nullptr};
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      c->conn = nullptr;
      return nullptr;
    }
    gnutls_init(&c->tls, GNUTLS_CLIENT);
    ngtcp2_crypto_gnutls_configure_client_session(c->tls);
    gnutls_priority_set_direct(c->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials_);
    static const char alpn[] = "korvane-quic/1";
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)), sizeof alpn - 1};
    gnutls_alpn_set_protocols(c->tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, "carrier.korvane.test", 20);
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<client*>(r->user_data)->conn; };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    return c;
  }

  // The client's Initial: the first one, or the one that answers the Retry.
  static bool sendInitial(client& c) {
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_pkt(c.conn, &ps.path, nullptr, buf, sizeof buf, now());
    return n > 0 && ::send(c.fd, buf, static_cast<std::size_t>(n), 0) == n;
  }

  void receive(client& c) {
    std::uint8_t buf[65536];
    for (;;) {
      const auto n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (c.retried) {
        // The hub's first flight: read and never answered.
        if (!c.answered) flights_++;
        c.answered = true;
        continue;
      }
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local), sizeof c.local},
                       {reinterpret_cast<sockaddr*>(&c.hub), sizeof c.hub},
                       nullptr};
      const bool retry = n > 0 && (buf[0] & 0xf0) == 0xf0;
      if (!retry || ngtcp2_conn_read_pkt(c.conn, &path, nullptr, buf, static_cast<std::size_t>(n), now()) != 0) {
        continue;
      }
      retries_++;
      c.retried = true;
      sendInitial(c);
    }
  }

  // Addresses 127.0.2.2 to 127.0.21.251.
  static constexpr std::size_t kAddresses = 250 * 20;

  // Each client holds its port for a round, then starts again from a new
  // port of another address; their starts are spread over the first round,
  // so that from then on the hub sets up connections while others' Initials
  // keep arriving and earlier handshakes time out.
  void run() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + round_ * rounds_;
    const auto last = end + longest_;
    std::vector<std::unique_ptr<client>> clients(static_cast<std::size_t>(sources_));
    std::vector<clock::time_point> renewAt(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) renewAt[i] = start + round_ * i / clients.size();
    std::vector<std::size_t> renewals(clients.size());
    std::vector<pollfd> fds(clients.size(), pollfd{-1, POLLIN, 0});
    while (!stop_ && (clock::now() < end || (flights_.load() < wantedFlights_ && clock::now() < last))) {
      const auto now = clock::now();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (now < renewAt[i]) continue;
        renewAt[i] = now + round_;
        // A new address each time, so that neither the hub's limit per
        // address nor its memory of the last handshake turns it away.
        clients[i] = open(static_cast<int>((i + clients.size() * renewals[i]++) % kAddresses));
        fds[i].fd = clients[i] ? clients[i]->fd : -1;
        if (clients[i]) sendInitial(*clients[i]);
      }
      if (::poll(fds.data(), fds.size(), 2) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && clients[i]) receive(*clients[i]);
      }
    }
    done_ = true;
  }

  std::uint16_t port_;
  int sources_;
  std::chrono::milliseconds round_;
  int rounds_;
  int wantedFlights_;
  std::chrono::seconds longest_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int> flights_{0}, retries_{0};
  std::thread thread_;
};

}  // namespace korvane::tests
