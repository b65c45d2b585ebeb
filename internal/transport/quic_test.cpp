#include "internal/transport/quic_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "internal/transport/quic_dialer.hpp"
#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::writeText;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

asio::awaitable<CarrierResult> acceptOne(QUICListener& l, base::Context ctx) { co_return co_await l.Accept(ctx); }

class QUICTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<QUICListener> listen(const QUICConfig* settings = nullptr, std::vector<PeerPin> pins = {},
                                       TLSConfig cfg = PKI::Get().Hub()) {
    auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", cfg, pins, settings);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }

  CarrierResult dial(const QUICListener& l, TLSConfig cfg = PKI::Get().Edge(), std::vector<PeerPin> pins = {},
                     const QUICConfig* settings = nullptr) {
    auto d = NewQUICDialer(cfg, pins, settings);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(l.Addr().port)));
  }
};

TEST_F(QUICTest, DialerAndListenerCarryBytesBothWays) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  EXPECT_EQ((*hub)->Kind(), KindQUIC);
  EXPECT_EQ((*edge)->RemoteAddr().String(), l->Addr().String());
  EXPECT_EQ((*hub)->RemoteAddr().String(), (*edge)->LocalAddr().String());

  ASSERT_TRUE(io.Run(writeText(**edge, "hello")));
  EXPECT_EQ(io.Run(readN(**hub, 5)), "hello");
  ASSERT_TRUE(io.Run(writeText(**hub, "HELLO")));
  EXPECT_EQ(io.Run(readN(**edge, 5)), "HELLO");

  (*edge)->Close();
  std::uint8_t b[8];
  auto r = io.Run((*hub)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::ErrEOF)) << r.error().Message();
}

}  // namespace
}  // namespace korvane::transport
