// Every listener that takes unauthenticated connections against a crowd
// that holds more connections than the listener has room for.

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/client_hello_for_test.hpp"
#include "internal/transport/split_https.hpp"
#include "internal/transport/test_util_test.hpp"
#include "internal/transport/tls_policy.hpp"
#include "internal/transport/ws_inner_tls.hpp"
#include "internal/transport/wss.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

// A hostile crowd without any credential: `perSource` connections from each
// of `sources` loopback addresses (127.0.3.1 on), each of which sends its
// opening and then says nothing, dropping whatever the hub sends; for a
// WS-inner-TLS listener the opening is the upgrade, then, `spacing` after
// the hub's 101, a ClientHello inside. A connection the hub cuts comes back
// after a pause, as a crowd that means to keep its hold does. One thread
// drives them all.
class HoldingCrowd {
 public:
  struct Opening {
    std::string first;
    std::chrono::milliseconds spacing{0};
    std::string afterUpgrade;  // sent `spacing` after the hub's 101
  };

  HoldingCrowd(std::uint16_t port, int sources, int perSource, Opening opening)
      : port_(port), opening_(std::move(opening)) {
    for (int s = 0; s < sources; ++s) {
      for (int i = 0; i < perSource; ++i) {
        member m;
        m.source = "127.0.3." + std::to_string(1 + s);
        members_.push_back(std::move(m));
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingCrowd() {
    stop_ = true;
    thread_.join();
    for (auto& m : members_) {
      if (m.fd >= 0) ::close(m.fd);
    }
  }

  // Whether every member has connected and sent its opening once, within
  // `limit`.
  bool Started(Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (opened_ < static_cast<int>(members_.size())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // How often the hub has cut a member.
  int Cuts() const { return cuts_; }

 private:
  enum class phase { Idle, Connecting, Upgrading, Spacing, Holding };
  struct member {
    std::string source;
    int fd = -1;
    phase at = phase::Idle;
    Clock::time_point next{};  // Idle: when to connect; Spacing: when to send
    std::string answer;
    bool opened = false;
  };
  static constexpr auto kPause = 50ms;

  void cut(member& m) {
    ::close(m.fd);
    m.fd = -1;
    m.at = phase::Idle;
    m.next = Clock::now() + kPause;
    ++cuts_;
  }
  void connect(member& m) {
    m.next = Clock::now() + kPause;
    m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, m.source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port_);
    if (m.fd < 0 || ::bind(m.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(m.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      if (m.fd >= 0) ::close(m.fd);
      m.fd = -1;
      return;
    }
    m.at = phase::Connecting;
  }
  bool send(member& m, const std::string& bytes) {
    return ::send(m.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void ready(member& m, short events) {
    if (m.at == phase::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || !send(m, opening_.first)) return cut(m);
      if (!m.opened) {
        m.opened = true;
        ++opened_;
      }
      m.answer.clear();
      m.at = opening_.afterUpgrade.empty() ? phase::Holding : phase::Upgrading;
      return;
    }
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    const ssize_t n = ::recv(m.fd, buf, sizeof buf, 0);
    if (n <= 0) return cut(m);
    if (m.at == phase::Upgrading) {
      m.answer.append(buf, static_cast<std::size_t>(n));
      if (m.answer.find("\r\n\r\n") != std::string::npos) {
        m.at = phase::Spacing;
        m.next = Clock::now() + opening_.spacing;
      }
    }
  }
  void run() {
    std::vector<pollfd> fds;
    std::vector<member*> polled;
    while (!stop_) {
      const auto now = Clock::now();
      for (auto& m : members_) {
        if (m.at == phase::Idle && now >= m.next) connect(m);
        if (m.at == phase::Spacing && now >= m.next) {
          if (!send(m, opening_.afterUpgrade)) {
            cut(m);
          } else {
            m.at = phase::Holding;
          }
        }
      }
      fds.clear();
      polled.clear();
      for (auto& m : members_) {
        if (m.fd < 0) continue;
        fds.push_back(pollfd{m.fd, static_cast<short>(m.at == phase::Connecting ? POLLOUT : POLLIN), 0});
        polled.push_back(&m);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) ready(*polled[i], fds[i].revents);
      }
    }
  }

  const std::uint16_t port_;
  const Opening opening_;
  std::vector<member> members_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, cuts_{0};
  std::thread thread_;
};

// Accepts as the hub's acceptor tasks do: past the reports of failed clients.
asio::awaitable<CarrierResult> acceptPastFailures(Listener& l, base::Context ctx) {
  for (;;) {
    auto r = co_await l.Accept(ctx);
    if (r || !IsRecoverableAcceptError(r.error())) co_return r;
  }
}

struct CrowdCase {
  std::string kind;
  testing::KindLimits limits;  // room smaller than the defaults, for a cheap crowd
  int sources, perSource;
  HoldingCrowd::Opening opening;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.kind; }

std::string hello(std::string_view alpn) { return base::testing::ClientHelloFor("hub.test", std::string(alpn)); }

class CrowdTest : public ::testing::TestWithParam<CrowdCase> {
 protected:
  testing::IO io;
};

// A crowd larger than the listener's room, from many addresses, opens with
// what any client can send without a credential (a ClientHello with the
// kind's application protocol; for WS-inner-TLS the upgrade and, 1.8 s
// later, the ClientHello inside) and then holds its connections, coming
// back whenever it is cut. An edge that dials its four carriers meanwhile
// gets them all: a connection that has not completed its handshake gives its
// slot to a waiting one once it has had a handshake's time, and a crowd
// member never has more, however it spaces its steps. A connection that
// kept its slot for the whole handshake timeout once its ClientHello had
// come, or a WS-inner-TLS one that kept it as long as it took a step every
// 1.8 s, would keep the edge's dials behind the crowd past their 10 s.
TEST_P(CrowdTest, AnEdgeGetsItsCarriersThroughAHoldingCrowd) {
  const CrowdCase& c = GetParam();
  const testing::PKI& pki = testing::PKI::Get();
  auto l = testing::listenKind(io, c.kind, {}, c.limits);
  ASSERT_TRUE(l);
  ASSERT_FALSE(c.opening.first.empty());
  HoldingCrowd crowd(l->Addr().port, c.sources, c.perSource, c.opening);
  ASSERT_TRUE(crowd.Started(30s));

  constexpr int kCarriers = 4;
  // A guard against a hang only: each dial ends at its own 10 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  const auto start = Clock::now();
  std::vector<std::future<CarrierResult>> hubSide, edgeSide;
  for (int i = 0; i < kCarriers; ++i) {
    hubSide.push_back(io.Start(acceptPastFailures(*l, ctx)));
    edgeSide.push_back(io.Start(testing::startDialKind(c.kind, l->Addr().port, pki.Edge())));
  }
  int dialled = 0;
  for (auto& f : edgeSide) {
    auto e = f.get();
    EXPECT_TRUE(e) << e.error().Message();
    dialled += e ? 1 : 0;
  }
  const auto took = Clock::now() - start;
  if (dialled < kCarriers) cancel();  // some Accepts wait for nothing
  for (auto& f : hubSide) {
    auto h = f.get();
    if (dialled == kCarriers) {
      EXPECT_TRUE(h) << h.error().Message();
    }
  }
  std::printf("%s: %d of %d carriers in %lld ms; the hub cut the crowd %d times\n", c.kind.c_str(), dialled,
              kCarriers, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              crowd.Cuts());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrowdTest,
    ::testing::Values(
        CrowdCase{std::string(KindTLS), {32, 8}, 8, 6, {hello(kTLSCarrierALPN), 0ms, {}}},
        CrowdCase{std::string(KindWSS), {16, 6}, 8, 6, {hello(kWSSALPN), 0ms, {}}},
        CrowdCase{std::string(KindSplitHTTPS), {16, 6}, 8, 6, {hello(kSplitHTTPSALPN), 0ms, {}}},
        CrowdCase{std::string(KindWSInnerTLS),
                  {16, 5},
                  16,
                  5,
                  {testing::wsInnerUpgradeRequest(), 1800ms, testing::wsClientBinaryFrame(hello(kWSInnerALPN))}}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return info.param.kind; });

}  // namespace
}  // namespace korvane::transport
