#include "internal/transport/ws_inner_tls.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::writeText;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

asio::awaitable<CarrierResult> acceptOne(Listener& l, base::Context ctx) { co_return co_await l.Accept(ctx); }

class WSInnerTLSTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  WSInnerTLSOptions hubOptions() {
    WSInnerTLSOptions o;
    o.Host = "hub.test";
    o.PeerPins = {pki.PinOf("edge.pem")};
    return o;
  }
  WSInnerTLSOptions edgeOptions() {
    WSInnerTLSOptions o;
    o.Host = "hub.test";
    o.PeerPins = {pki.PinOf("ca.pem")};
    return o;
  }
  std::unique_ptr<WSInnerTLSListener> listen(WSInnerTLSOptions o) {
    auto l = ListenWSInnerTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", pki.Hub(), std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::string url(const Listener& l, std::string host = "127.0.0.1") {
    return "ws://" + host + ":" + std::to_string(l.Addr().port) + std::string(kWSInnerPath);
  }
  CarrierResult dial(const std::string& u, WSInnerTLSOptions o, TLSConfig cfg = PKI::Get().Edge()) {
    auto d = NewWSInnerTLSDialer(cfg, std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), u));
  }
  CarrierResult accept(Listener& l, std::chrono::steady_clock::duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    return io.Run(acceptOne(l, ctx));
  }
};

// The endpoint override puts a bare address in the URL: the dialer still
// names the hub by Host, and the hub takes it.
TEST_F(WSInnerTLSTest, DialerAndListenerCarryBytesWithAnAddressInTheURL) {
  auto l = listen(hubOptions());
  ASSERT_TRUE(l);
  auto e = dial(url(*l), edgeOptions());
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*e)->Kind(), KindWSInnerTLS);
  EXPECT_EQ((*h)->Kind(), KindWSInnerTLS);
  ASSERT_TRUE(io.Run(writeText(**e, "hello hub")));
  EXPECT_EQ(io.Run(readN(**h, 9)), "hello hub");
  std::string big(2 * 1024 * 1024 + 5, 'x');
  auto got = io.Start(readN(**e, big.size()));
  ASSERT_TRUE(io.Run(writeText(**h, big)));
  EXPECT_TRUE(got.get() == big);
}

}  // namespace
}  // namespace korvane::transport
