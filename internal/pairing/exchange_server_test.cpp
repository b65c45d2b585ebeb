#include "internal/pairing/exchange_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/base/client_hello_for_test.hpp"
#include "internal/base/crowd_for_test.hpp"
#include "internal/base/fd_exhaustion_for_test.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"

namespace korvane::pairing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TestHub;
using testing::WholeNow;

class ExchangeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pair-exchange-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::NewStore(dir_ + "/pairing-tokens");
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  void TearDown() override { fs::remove_all(dir_); }

  ExchangeServer server() {
    ExchangeServer s;
    s.Store = &*store_;
    s.HubIdentity = &hub_.id;
    s.Issue = [](const base::Context&, const Record&, const identity::PublicKey&) -> base::Result<ExchangeResult> {
      return base::Fail(base::Error("not issuing here"));
    };
    return s;
  }

  std::string dir_;
  TestHub hub_;
  std::optional<Store> store_;
};

TEST_F(ExchangeServerTest, StartRefusals) {
  auto plain = hub_.Bundle();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(store_->Register(WholeNow(), plain->Claims));
  struct Case {
    const char* name;
    std::function<void(ExchangeServer&)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no store", [](ExchangeServer& s) { s.Store = nullptr; }, "pair exchange server is incomplete"},
      {"no issue", [](ExchangeServer& s) { s.Issue = nullptr; }, "pair exchange server is incomplete"},
      {"bad token restriction", [](ExchangeServer& s) { s.AllowedTokenID = "bad token"; },
       "pair exchange token restriction is invalid"},
      {"recovery without token", [](ExchangeServer& s) { s.RecoveryPairID = "pair-00000001"; },
       "pair recovery listener requires one existing pair and token"},
      {"recovery with a plain token",
       [&](ExchangeServer& s) {
         s.RecoveryPairID = "pair-00000001";
         s.AllowedTokenID = plain->Claims.TokenID;
       },
       "pair recovery listener token is invalid or outside existing pair scope"},
      {"concurrency", [](ExchangeServer& s) { s.MaxConcurrent = 33; }, "pair exchange concurrency exceeds 32"},
      {"short timeout", [](ExchangeServer& s) { s.Timeout = 500ms; }, "pair exchange timeout must be 1s..1m"},
      {"long timeout", [](ExchangeServer& s) { s.Timeout = 61s; }, "pair exchange timeout must be 1s..1m"},
      {"ready fails",
       [](ExchangeServer& s) {
         s.Ready = [](const std::string&) -> base::Result<void> { return base::Fail(base::Error("boom")); };
       },
       "announce temporary pair TLS endpoint: boom"},
  };
  for (const auto& c : cases) {
    ExchangeServer s = server();
    c.set(s);
    auto r = s.ListenAndServe(base::Context::Background(), "127.0.0.1:0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST_F(ExchangeServerTest, RequireSuccessReportsAnEndWithoutExchange) {
  ExchangeServer s = server();
  s.RequireSuccess = true;
  s.Ready = [](const std::string&) -> base::Result<void> { return {}; };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = s.ListenAndServe(ctx, "127.0.0.1:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pair recovery listener ended without a completed exchange");
  EXPECT_EQ(s.MaxConcurrent, 8);
  EXPECT_EQ(s.Timeout, 45s);
}

struct ProcessResult {
  int status;
  std::string output;
};

ProcessResult run(const std::string& command) {
  ProcessResult out{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  out.status = ::pclose(p);
  return out;
}

// An outside TLS client completes the handshake for a live token's server
// name with the temporary certificate as its only root, and is refused for
// an unknown name.
TEST_F(ExchangeServerTest, OpenSSLClientHandshake) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  auto b = hub_.Bundle();
  ASSERT_TRUE(b);
  ASSERT_TRUE(store_->Register(WholeNow(), b->Claims));
  auto der = base::DecodeBase64URL(b->Claims.TLSCertificate);
  auto pem = CertificatePEM({*der});
  ASSERT_TRUE(pem);
  std::string caFile = dir_ + "/pair-ca.pem";
  std::ofstream(caFile) << *pem;

  ExchangeServer s = server();
  std::promise<std::string> ready;
  auto bound = ready.get_future();
  s.Ready = [&](const std::string& address) -> base::Result<void> {
    ready.set_value(address);
    return {};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto served = std::async(std::launch::async, [&s, ctx = ctx] { return s.ListenAndServe(ctx, "127.0.0.1:0"); });
  std::string address = bound.get();

  auto client = [&](const std::string& name) {
    return run("openssl s_client -connect " + address + " -servername " + name +
               " -alpn korvane-pair/2 -CAfile " + caFile + " -verify_return_error </dev/null");
  };
  auto ok = client(b->Claims.TLSServerName);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("New, TLSv1.3"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("ALPN protocol: korvane-pair/2"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Verify return code: 0 (ok)"), std::string::npos) << ok.output;

  auto other = hub_.Bundle();
  ASSERT_TRUE(other);
  auto refused = client(other->Claims.TLSServerName);  // not registered
  EXPECT_NE(refused.status, 0) << refused.output;
  auto wrongALPN = run("openssl s_client -connect " + address + " -servername " + b->Claims.TLSServerName +
                       " -alpn h2 -CAfile " + caFile + " -verify_return_error -brief </dev/null");
  EXPECT_NE(wrongALPN.status, 0) << wrongALPN.output;
  auto tls12 = run("openssl s_client -tls1_2 -connect " + address + " -servername " + b->Claims.TLSServerName +
                   " -CAfile " + caFile + " -verify_return_error -brief </dev/null");
  EXPECT_NE(tls12.status, 0) << tls12.output;

  cancel();
  EXPECT_TRUE(served.get());
  // Handshakes alone never touch the token.
  auto left = store_->LookupByTokenID(b->Claims.TokenID, WholeNow());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->AttemptsLeft, 5);
}

// A plain TCP client from the loopback source `from` (127.0.0.x) that sends
// nothing: what an idle or hostile client costs the listener.
int connectFrom(const std::string& from, const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd`, waiting at most `wait`.
bool closedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Runs the server on its own thread for one test; the destructor stops it.
class RunningServer {
 public:
  explicit RunningServer(ExchangeServer& s) {
    std::promise<std::string> ready;
    auto bound = ready.get_future();
    s.Ready = [&ready](const std::string& address) -> base::Result<void> {
      ready.set_value(address);
      return {};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    served_ = std::async(std::launch::async, [&s, ctx = ctx] { return s.ListenAndServe(ctx, "127.0.0.1:0"); });
    address = bound.get();
  }
  ~RunningServer() {
    if (served_.valid()) Stop();
  }
  base::Result<void> Stop() {
    cancel_();
    return served_.get();
  }
  // Whether the server ended on its own within `wait`.
  bool Ended(std::chrono::milliseconds wait) { return served_.wait_for(wait) == std::future_status::ready; }

  std::string address;

 private:
  base::CancelFunc cancel_;
  std::future<base::Result<void>> served_;
};

class ExchangeListenerTest : public ExchangeServerTest {
 protected:
  void SetUp() override {
    ExchangeServerTest::SetUp();
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    auto b = hub_.Bundle();
    ASSERT_TRUE(b);
    ASSERT_TRUE(store_->Register(WholeNow(), b->Claims));
    serverName_ = b->Claims.TLSServerName;
    auto der = base::DecodeBase64URL(b->Claims.TLSCertificate);
    auto pem = CertificatePEM({*der});
    ASSERT_TRUE(pem);
    caFile_ = dir_ + "/pair-ca.pem";
    std::ofstream(caFile_) << *pem;
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    ExchangeServerTest::TearDown();
  }

  // An edge's TLS handshake with the listener, by an outside client.
  ProcessResult handshake(const std::string& address) {
    return run("timeout 60 openssl s_client -connect " + address + " -servername " + serverName_ +
               " -alpn korvane-pair/2 -CAfile " + caFile_ + " -verify_return_error </dev/null");
  }
  int idle(const std::string& from, const std::string& address) {
    int fd = connectFrom(from, address);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  std::string serverName_, caFile_;
  std::vector<int> open_;
};

// Idle sockets that fill every slot lose them at the first-message deadline,
// and a client that came meanwhile waits in the backlog and is then served;
// it is not reset. The exchange timeout (45 s) is not what frees the slots.
TEST_F(ExchangeListenerTest, IdleSocketsHoldTheSlotsOnlyBriefly) {
  ExchangeServer s = server();
  RunningServer running(s);
  std::vector<int> idlers;
  for (int i = 0; i < kDefaultExchangeConcurrency; i++) {
    int fd = idle("127.0.0." + std::to_string(10 + i), running.address);
    ASSERT_GE(fd, 0);
    idlers.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto edge = handshake(running.address);
  EXPECT_EQ(edge.status, 0) << edge.output;
  EXPECT_NE(edge.output.find("New, TLSv1.3"), std::string::npos) << edge.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (int fd : idlers) EXPECT_TRUE(closedByServer(fd, 10s));
  EXPECT_TRUE(running.Stop());
}

// One source holds at most two exchanges: a third from it takes the slot of
// its oldest silent one, which is closed at once, while other sources are
// still served.
TEST_F(ExchangeListenerTest, OneSourceHoldsAtMostTwoSlots) {
  ExchangeServer s = server();
  RunningServer running(s);
  int first = idle("127.0.0.20", running.address);
  int second = idle("127.0.0.20", running.address);
  int third = idle("127.0.0.20", running.address);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closedByServer(first, 2s));
  // The other two are still within their ClientHello deadline.
  EXPECT_FALSE(closedByServer(second, 0ms));
  EXPECT_FALSE(closedByServer(third, 0ms));
  auto edge = handshake(running.address);
  EXPECT_EQ(edge.status, 0) << edge.output;
  EXPECT_TRUE(running.Stop());
}

// A crowd of idle sockets from many addresses, the join's own among them,
// costs a join nothing: each newcomer takes the slot of the oldest socket
// that has sent no ClientHello, and the join sends its ClientHello at once.
// Without that, the crowd holds the slots in turn for seconds each.
TEST_F(ExchangeListenerTest, IdleCrowdFromManyAddressesCostsAJoinNothing) {
  ExchangeServer s = server();
  s.MaxConcurrent = 4;
  RunningServer running(s);
  for (int i = 0; i < 40; i++) {
    // 20 addresses, two sockets each; the first is the join's own.
    ASSERT_GE(idle("127.0.0." + std::to_string(1 + i / 2), running.address), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  auto edge = handshake(running.address);
  EXPECT_EQ(edge.status, 0) << edge.output;
  EXPECT_NE(edge.output.find("New, TLSv1.3"), std::string::npos) << edge.output;
  // Idle sockets holding four slots in turn for the ClientHello deadline
  // alone would take 30 s; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(running.Stop());
}

// Connections from the join's own address that have sent a ClientHello and
// then nothing (the hub has answered them and waits) hold that source's two
// slots, as a flood of bytes that are no TLS would at any moment. The join
// still gets in: the source gives up its oldest connection that has not
// proven its token once that one has had its budget. Refusing the join
// instead ends `pair join` with "stream truncated".
TEST_F(ExchangeListenerTest, StalledHandshakesFromTheJoinsAddressGiveWayToIt) {
  ExchangeServer s = server();
  RunningServer running(s);
  const std::string hello = base::testing::ClientHelloFor(serverName_, std::string(kPairALPN));
  ASSERT_FALSE(hello.empty());
  std::vector<int> stalled;
  for (int i = 0; i < kMaxExchangesPerSource; i++) {
    int fd = idle("127.0.0.1", running.address);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    // The hub's answer shows the handshake under way, past its first record.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char answer[1];
    ASSERT_EQ(::recv(fd, answer, 1, MSG_PEEK), 1);
    stalled.push_back(fd);
  }
  auto edge = handshake(running.address);
  EXPECT_EQ(edge.status, 0) << edge.output;
  EXPECT_NE(edge.output.find("New, TLSv1.3"), std::string::npos) << edge.output;
  // The oldest stalled one paid for it (past the hub's answer it had not read).
  bool closed = false;
  for (char buf[4096]; !closed;) {
    pollfd p{stalled[0], POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    closed = ::recv(stalled[0], buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(running.Stop());
}

// Crowds of connections that send nothing and come back as soon as they are
// cut, larger than every room the listener has for them (its slots, a
// source's two, the connections waiting), from the join's own address or
// from many others: the join's ClientHello puts it ahead of all of them.
// Waiting among them as their equal, a join from their address would soon
// be the oldest of the busiest source and dropped; from another address, it
// would wait behind them for its first-message deadline.
TEST_F(ExchangeListenerTest, SilentCrowdsThatComeBackGiveWayToAJoin) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"48 from the join's address", std::vector<std::string>(48, "127.0.0.1")},
      {"192 from 64 other addresses", base::testing::HoldingCrowd::Sources("127.0.4.", 64, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeServer s = server();
    RunningServer running(s);
    const auto port = static_cast<std::uint16_t>(std::stoi(running.address.substr(running.address.rfind(':') + 1)));
    base::testing::HoldingCrowd crowd(port, c.sources, {});
    ASSERT_TRUE(crowd.Started(30s));
    const auto start = std::chrono::steady_clock::now();
    auto edge = handshake(running.address);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(edge.status, 0) << edge.output;
    EXPECT_NE(edge.output.find("New, TLSv1.3"), std::string::npos) << edge.output;
    std::printf("%s: the join's handshake took %lld ms; the listener cut the crowd %d times\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                crowd.Cuts());
    // Well inside the first-message deadline that a join waiting behind
    // the crowd would reach, with room for a loaded machine.
    EXPECT_LT(took, kExchangeFirstMessageTimeout);
    EXPECT_TRUE(running.Stop());
  }
}

// Running out of descriptors while connections wait pauses accepting; the
// listener goes on once descriptors are free again.
TEST_F(ExchangeListenerTest, DescriptorExhaustionDoesNotEndTheListener) {
  ExchangeServer s = server();
  RunningServer running(s);
  std::vector<int> early;
  for (int i = 0; i < 3; i++) early.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string port = running.address.substr(running.address.rfind(':') + 1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    base::testing::DescriptorExhaustion full;
    ASSERT_TRUE(full.Exhausted());
    for (int fd : early) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Accepting them fails for now; the listener must not give up.
    EXPECT_FALSE(running.Ended(300ms));
  }
  for (int fd : early) ::close(fd);
  auto edge = handshake(running.address);
  EXPECT_EQ(edge.status, 0) << edge.output;
  EXPECT_TRUE(running.Stop());
}

}  // namespace
}  // namespace korvane::pairing
