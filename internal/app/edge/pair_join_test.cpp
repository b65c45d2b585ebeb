#include "internal/app/edge/pair_join.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/base/client_hello_for_test.hpp"
#include "internal/base/delay_relay_for_test.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"
#include "internal/pairing/exchange_server.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pairing::testing::TestHub;
using pairing::testing::WholeNow;

// A hand-driven client: TLS to the listener with a chosen server name, then
// whatever frames the test writes; returns the body of the hub's answer, or
// "" when the hub closes without one.
class RawClient {
 public:
  RawClient(const std::string& endpoint, const std::string& serverName) : tls_(boost::asio::ssl::context::tls_client) {
    namespace asio = boost::asio;
    stream_.emplace(ioc_, tls_);
    auto colon = endpoint.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(endpoint.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    stream_->lowest_layer().connect(ep);
    SSL_set_tlsext_host_name(stream_->native_handle(), serverName.c_str());
    const std::string alpn = std::string(1, static_cast<char>(pairing::kPairALPN.size())) + std::string(pairing::kPairALPN);
    SSL_set_alpn_protos(stream_->native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
    stream_->handshake(asio::ssl::stream_base::client);
  }

  template <typename T>
  void Send(std::string_view type, const T& payload) {
    auto frame = pairing::EncodeTyped(type, payload);
    ASSERT_TRUE(frame);
    boost::asio::write(*stream_, boost::asio::buffer(*frame));
  }

  std::string Receive() {
    boost::system::error_code ec;
    std::array<std::uint8_t, 4> header{};
    boost::asio::read(*stream_, boost::asio::buffer(header), ec);
    if (ec) return "";
    auto n = pairing::FrameBodyLength(header);
    if (!n) return "";
    std::string body(*n, '\0');
    boost::asio::read(*stream_, boost::asio::buffer(body), ec);
    return ec ? "" : body;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  std::optional<pairing::PairTLSStream> stream_;
};

std::string errorFrame(std::string_view code) {
  return std::string(R"({"version":2,"type":"error","payload":{"code":")") + std::string(code) + "\"}}";
}

// Clients that complete TLS handshakes with the pairing listener (for the
// server name of a live token) and close, or with `garbage` send bytes that
// are no TLS until the listener closes them, as fast as `threads` threads
// can: from 127.0.0.1, the join's own address, when `sources` is 0, else
// from that many other loopback addresses in turn.
class Flood {
 public:
  Flood(const std::string& endpoint, const std::string& serverName, int threads, int sources, bool garbage)
      : ctx_(SSL_CTX_new(TLS_client_method())), garbage_(garbage) {
    // OpenSSL writes to its sockets without MSG_NOSIGNAL; a connection the
    // listener closes must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const auto colon = endpoint.rfind(':');
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &target_.sin_addr);
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, serverName, threads, sources, t] {
        for (int n = t; !stop_; n += threads) run(serverName, sources == 0 ? 0 : 1 + n % sources);
      });
    }
  }
  ~Flood() { (void)Stop(); }

  // Whether `n` connections have run their course within `limit`.
  bool Reached(int n, std::chrono::steady_clock::duration limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (completed_ < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Stops the threads; the number of connections that ran their course.
  int Stop() {
    stop_ = true;
    for (auto& w : workers_) w.join();
    workers_.clear();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return completed_;
  }

 private:
  void run(const std::string& serverName, int source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 256 + static_cast<std::uint32_t>(source));  // 127.0.1.x
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    if (garbage_ && ::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
      const std::string bytes(64, 'G');
      char buf[256];
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ++completed_;
      }
    } else if (!garbage_ && ::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
      SSL* ssl = SSL_new(ctx_);
      static const unsigned char alpn[] = "\x0ekorvane-pair/2";
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, serverName.c_str());
      SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
      if (SSL_connect(ssl) == 1) ++completed_;
      SSL_free(ssl);
    }
    ::close(fd);
  }

  SSL_CTX* ctx_;
  const bool garbage_;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0};
  std::vector<std::thread> workers_;
};

// A hub pairing listener on loopback with a test issue callback that issues
// real edge carrier certificates under the hub's carrier CA.
class PairExchangeTest : public testing::PairingHubFixture {};

TEST_F(PairExchangeTest, FullExchangeSpendsTheTokenOnce) {
  start({});
  auto b = registered();
  auto r = Join(base::Context::Background(), &edge_, b.Claims, 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->EdgeKeyHash, edge_.PublicHash());
  EXPECT_EQ(r->HubKeyHash, hub_.id.PublicHash());
  EXPECT_EQ(r->HubCarrierCertificateHash, b.Claims.HubCarrierCertificateHash);
  EXPECT_EQ(r->ForwardingPolicyHash, b.Claims.ForwardingPolicyHash);
  EXPECT_EQ(r->Features, b.Claims.Features);
  EXPECT_EQ(r->PairID, "pair-" + b.Claims.TokenID.substr(0, 8));
  EXPECT_EQ(issued_.load(), 1);
  EXPECT_FALSE(fs::exists(store_->RecordPath(b.Claims.TokenID)));
  EXPECT_FALSE(fs::exists(store_->RecordPath(b.Claims.TokenID) + ".used"));

  // The spent token's server name is refused in the handshake.
  auto again = Join(base::Context::Background(), &edge_, b.Claims, 10s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("pair join TLS dial: ")) << again.error().Message();
  EXPECT_EQ(issued_.load(), 1);
  EXPECT_TRUE(stop());
}

// A flood of completed TLS handshakes, from the join's own address (behind
// the same NAT, say) or from 32 other addresses, delays a join but never
// ends it: a newcomer takes only the slot of a connection that has had its
// handshake's budget, never one whose handshake is within it, and one whose
// source is at its cap waits for that source's free slot in turn, so the
// join's slot is never taken in the middle of its handshake ("stream
// truncated", "Broken pipe"). A flood of bytes that are no TLS, from the
// join's own address, gives way to it as well.
TEST_F(PairExchangeTest, JoinsDuringAFlood) {
  pairing::ExchangeServer s;
  s.MaxConcurrent = 4;  // as `pair listen` runs for a session pool of four
  start(s);
  auto flooded = registered();
  struct Case {
    const char* name;
    int sources;
    bool garbage;
    std::chrono::milliseconds pathDelay{0};  // each way, through a relay
  };
  const auto port = static_cast<std::uint16_t>(std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1)));
  for (const Case c : {Case{"handshakes from the join's own address", 0, false},
                       Case{"handshakes from 32 other addresses", 32, false},
                       Case{"garbage from the join's own address", 0, true},
                       Case{"handshakes from 32 other addresses, the join 300 ms away", 32, false, 300ms}}) {
    SCOPED_TRACE(c.name);
    Flood flood(endpoint_, flooded.Claims.TLSServerName, 16, c.sources, c.garbage);
    ASSERT_TRUE(flood.Reached(50, 30s));
    std::optional<base::testing::DelayRelay> relay;
    if (c.pathDelay > 0ms) relay.emplace(port, c.pathDelay);
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 4; ++i) {
      auto b = registered();
      if (relay) b.Claims.IranEndpoint = "127.0.0.1:" + std::to_string(relay->Port());
      const auto start = std::chrono::steady_clock::now();
      auto joined = Join(base::Context::Background(), &edge_, b.Claims, 20s);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(joined) << joined.error().Message();
    }
    std::printf("%s: slowest join %lld ms, %d connections by the flood\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                flood.Stop());
  }
  EXPECT_TRUE(stop());
}

// Connections to the pairing listener that each send a ClientHello for a
// live token's server name (the hub answers it) and then hold, reading
// nothing; from `source` (an address of 127/8).
class HeldHandshakes {
 public:
  HeldHandshakes(const std::string& endpoint, const std::string& serverName) : endpoint_(endpoint),
      hello_(base::testing::ClientHelloFor(serverName, std::string(pairing::kPairALPN))) {}
  ~HeldHandshakes() {
    for (int fd : fds_) ::close(fd);
  }
  void Open(const std::string& source, int n) {
    ASSERT_FALSE(hello_.empty());
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      const auto colon = endpoint_.rfind(':');
      ::inet_pton(AF_INET, endpoint_.substr(0, colon).c_str(), &to.sin_addr);
      to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint_.substr(colon + 1))));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      ASSERT_EQ(::send(fd, hello_.data(), hello_.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello_.size()));
      fds_.push_back(fd);
      closed_.push_back(false);
    }
  }
  // Whether the hub has closed at least `n` of them within `limit` (what it
  // sent them first is read and dropped).
  bool Closed(std::size_t n, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t count = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        char buf[4096];
        ssize_t got;
        while (!closed_[i] && (got = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT)) != 0) {
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0) closed_[i] = true;
        }
        if (got == 0) closed_[i] = true;
        count += closed_[i] ? 1 : 0;
      }
      if (count >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::string endpoint_, hello_;
  std::vector<int> fds_;
  std::vector<bool> closed_;
};

// Handshakes held open, that the hub has answered, beyond what the listener
// lets wait: from the join's own address (behind the same NAT, say), or
// spread over three addresses so that each waits as often as the join's,
// whose address sorts first. The join that comes last still gets in every
// time: once a held handshake has had a handshake's time, its slot goes to
// the newest connection waiting for it, and the one that has waited longest
// is the one to go when too many wait: the join, as the newest of the
// address with most waiting (or of the tied address that sorts first), is
// never the one closed at once ("stream truncated").
TEST_F(PairExchangeTest, JoinsPastHeldHandshakes) {
  start({});
  auto flooded = registered();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> holders, waiting;
    std::size_t dropped;  // how many the listener closes before the join comes
  };
  const int slots = pairing::kMaxExchangesPerSource;
  const int room = pairing::kMaxQueuedConnections;
  // With the join, one more than may wait, as many from each address.
  const int tied = (room + 1) / 3;
  const Case cases[] = {
      {"48 from the join's own address", {{"127.0.0.1", slots}}, {{"127.0.0.1", 48 - slots}},
       static_cast<std::size_t>(48 - slots - room)},
      {"ties over three addresses", {{"127.0.0.1", slots}, {"127.0.0.2", slots}, {"127.0.0.3", slots}},
       {{"127.0.0.1", tied - 1}, {"127.0.0.2", tied}, {"127.0.0.3", tied}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      HeldHandshakes held(endpoint_, flooded.Claims.TLSServerName);
      for (const auto& [source, n] : c.holders) held.Open(source, n);
      for (const auto& [source, n] : c.waiting) held.Open(source, n);
      ASSERT_TRUE(held.Closed(c.dropped, 10s));
      auto b = registered();
      const auto started = std::chrono::steady_clock::now();
      auto joined = Join(base::Context::Background(), &edge_, b.Claims, 20s);
      EXPECT_TRUE(joined) << joined.error().Message();
      std::printf("%s: joined in %lld ms\n", c.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count()));
    }
  }
  EXPECT_TRUE(stop());
}

TEST_F(PairExchangeTest, WrongSecretCostsOneAttempt) {
  start({});
  auto b = registered();
  pairing::BundleClaims wrong = b.Claims;
  wrong.Secret = *pairing::RandomText(32);
  auto r = Join(base::Context::Background(), &edge_, wrong, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pair exchange failed: authentication_failed");
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 4);
  EXPECT_EQ(issued_.load(), 0);
  // The right secret still works afterwards.
  EXPECT_TRUE(Join(base::Context::Background(), &edge_, b.Claims, 10s));
}

TEST_F(PairExchangeTest, UnregisteredTokenFailsInTheHandshake) {
  start({});
  auto b = hub_.Bundle(endpoint_);
  ASSERT_TRUE(b);
  auto r = Join(base::Context::Background(), &edge_, b->Claims, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("pair join TLS dial: ")) << r.error().Message();
}

TEST_F(PairExchangeTest, ClientRefusalsBeforeDialing) {
  start({});
  auto b = registered();
  for (auto t : {500ms, std::chrono::milliseconds(61s)}) {
    auto r = Join(base::Context::Background(), &edge_, b.Claims, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "pair join timeout must be 1s..1m");
  }
  EXPECT_EQ(Join(base::Context::Background(), nullptr, b.Claims, 10s).error().Message(),
            "pair join requires an Edge identity");
  auto expired = hub_.Bundle(endpoint_, 5min, WholeNow() - 6min);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_EQ(Join(base::Context::Background(), &edge_, expired->Claims, 10s).error().Message(),
            "pair bundle is expired or clock skew is too large");
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 5);
}

TEST_F(PairExchangeTest, ResultBindingIsChecked) {
  start({});
  auto b = registered();
  tamper_ = [](pairing::ExchangeResult& r) { r.ForwardingPolicyHash = std::string(64, '0'); };
  auto r = Join(base::Context::Background(), &edge_, b.Claims, 10s);
  ASSERT_FALSE(r);
  // The hub checks the result first: the token is spent, the edge told.
  EXPECT_EQ(r.error().Message(), "pair exchange failed: issuance_failed");
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), -1);
}

TEST_F(PairExchangeTest, RecoveryJoinOnARecoveryListener) {
  auto other = pairing::testing::NewIdentity();
  // The listener's token must exist before it starts; its endpoint is not dialled by the check.
  auto probe = hub_.Recovery("pair-recover-01", edge_.PublicHash(), "127.0.0.1:1");
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_TRUE(store_->RegisterRecovery(WholeNow(), probe->Claims));
  pairing::ExchangeServer s;
  s.AllowedTokenID = probe->Claims.Pair.TokenID;
  s.RecoveryPairID = "pair-recover-01";
  s.StopAfterSuccess = true;
  s.RequireSuccess = true;
  start(s);
  pairing::RecoveryClaims claims = probe->Claims;
  // The endpoint in the claims is where the test listener really is; the
  // edge dials what its claims say, so point the copy there.
  claims.Pair.IranEndpoint = endpoint_;

  EXPECT_EQ(JoinRecovery(base::Context::Background(), &other, claims, 10s).error().Message(),
            "pair recovery requires the admitted Edge identity");
  // Another edge that sends the recovery token anyway is refused by the hub
  // without touching the token.
  auto wrongEdge = Join(base::Context::Background(), &other, claims.Pair, 10s);
  ASSERT_FALSE(wrongEdge);
  EXPECT_EQ(wrongEdge.error().Message(), "pair exchange failed: invalid_request");
  EXPECT_EQ(attemptsLeft(claims.Pair.TokenID), 5);

  auto r = JoinRecovery(base::Context::Background(), &edge_, claims, 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->PairID, "pair-recover-01");
  // StopAfterSuccess ends the listener by itself, without error.
  EXPECT_TRUE(served_.get());
}

TEST_F(PairExchangeTest, HubRefusesMalformedOrMismatchedHellos) {
  start({});
  auto b = registered();
  auto other = registered();
  const identity::PublicKey key = edge_.Public();
  const std::string edgeKey = base::EncodeBase64URL(key);
  struct Case {
    const char* name;
    pairing::PairHello hello;
  };
  std::vector<Case> cases = {
      {"31-byte key", {b.Claims.TokenID, b.Claims.Nonce, base::EncodeBase64URL(base::Bytes(31, 1))}},
      {"another token's ID", {other.Claims.TokenID, other.Claims.Nonce, edgeKey}},
      {"another nonce", {b.Claims.TokenID, other.Claims.Nonce, edgeKey}},
  };
  for (const auto& c : cases) {
    RawClient client(endpoint_, b.Claims.TLSServerName);
    client.Send(pairing::kTypeHello, c.hello);
    EXPECT_EQ(client.Receive(), errorFrame(pairing::kCodeInvalidRequest)) << c.name;
  }
  // Out of order: a proof first gets no answer at all.
  {
    RawClient client(endpoint_, b.Claims.TLSServerName);
    client.Send(pairing::kTypeProof, pairing::PairProof{"a", "b"});
    EXPECT_EQ(client.Receive(), "");
  }
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 5);
  EXPECT_EQ(attemptsLeft(other.Claims.TokenID), 5);
}

TEST_F(PairExchangeTest, WrongSignatureDoesNotCostAnAttempt) {
  start({});
  auto b = registered();
  RawClient client(endpoint_, b.Claims.TLSServerName);
  client.Send(pairing::kTypeHello, pairing::PairHello{b.Claims.TokenID, b.Claims.Nonce,
                                                      base::EncodeBase64URL(edge_.Public())});
  std::string challengeBody = client.Receive();
  pairing::PairChallenge challenge;
  ASSERT_TRUE(pairing::DecodeFrameBody(challengeBody, pairing::kTypeChallenge, pairing::DecodeInto(challenge)));
  auto challengeBytes = base::DecodeBase64URL(challenge.Challenge);
  ASSERT_TRUE(challengeBytes);
  ASSERT_EQ(challengeBytes->size(), 32u);
  // A right secret proof, signed over another challenge.
  base::Bytes input = pairing::ScopedProofInput({}, b.Claims.TokenID, b.Claims.Nonce, edge_.PublicHash(), *challengeBytes);
  auto secretProof = pairing::ScopedSecretProof(pairing::SecretProofKey(b.Claims.Secret), input);
  base::Bytes otherChallenge(*challengeBytes);
  otherChallenge[0] ^= 1;
  auto signature = edge_.Sign(pairing::ScopedProofInput({}, b.Claims.TokenID, b.Claims.Nonce, edge_.PublicHash(), otherChallenge));
  client.Send(pairing::kTypeProof,
              pairing::PairProof{base::EncodeBase64URL(secretProof), base::EncodeBase64URL(signature)});
  EXPECT_EQ(client.Receive(), errorFrame(pairing::kCodeAuthenticationFailed));
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 5);
  EXPECT_EQ(issued_.load(), 0);
}

// After the first success the listener stops accepting and aborts exchanges
// that have not reached their token, but one that has already spent its
// token is let finish: its edge must not be left with a spent token and no pair.
TEST_F(PairExchangeTest, StopAfterSuccessLetsSpentExchangesFinish) {
  std::promise<void> slowIssuing, release;
  std::shared_future<void> released = release.get_future().share();
  std::string slowToken;
  pairing::ExchangeServer s;
  s.StopAfterSuccess = true;
  pairing::IssueFunc issue = issueFunc();
  s.Issue = [&, issue, released](const base::Context& ctx, const pairing::Record& r,
                                 const identity::PublicKey& key) -> base::Result<pairing::ExchangeResult> {
    if (r.TokenID == slowToken) {
      slowIssuing.set_value();
      released.wait();
    }
    return issue(ctx, r, key);
  };
  start(s);
  auto slow = registered();
  slowToken = slow.Claims.TokenID;
  auto fast = registered();
  auto other = pairing::testing::NewIdentity();

  auto slowJoin = std::async(std::launch::async, [&] { return Join(base::Context::Background(), &edge_, slow.Claims, 20s); });
  slowIssuing.get_future().wait();

  // A connection that never gets as far as its token, from a source address
  // of its own (the listener holds at most two exchanges per source).
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(idle, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  ASSERT_EQ(::bind(idle, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto fastResult = Join(base::Context::Background(), &other, fast.Claims, 10s);
  ASSERT_TRUE(fastResult) << fastResult.error().Message();

  // The idle connection is cut at once.
  pollfd pfd{idle, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);

  release.set_value();
  auto slowResult = slowJoin.get();
  ASSERT_TRUE(slowResult) << slowResult.error().Message();
  EXPECT_EQ(slowResult->EdgeKeyHash, edge_.PublicHash());
  EXPECT_TRUE(served_.get());
  EXPECT_EQ(issued_.load(), 2);
}

}  // namespace
}  // namespace korvane::app::edge
