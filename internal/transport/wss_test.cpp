#include "internal/transport/wss.hpp"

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

class WSSTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<WSSListener> listen(WSSOptions o = {}) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto l = ListenWSS(io.Executor(), base::Context::Background(), "127.0.0.1:0", pki.Hub(), std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::string url(const Listener& l, std::string path = "/korvane/v1") {
    return "wss://127.0.0.1:" + std::to_string(l.Addr().port) + path;
  }
  CarrierResult dial(const Listener& l, WSSOptions o = {}, TLSConfig cfg = PKI::Get().Edge()) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto d = NewWSSDialer(cfg, std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), url(l)));
  }
  CarrierResult accept(Listener& l, std::chrono::steady_clock::duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    return io.Run(acceptOne(l, ctx));
  }
};

TEST_F(WSSTest, DialerAndListenerCarryBytesBothWays) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dial(*l);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*e)->Kind(), KindWSS);
  EXPECT_EQ((*h)->Kind(), KindWSS);
  EXPECT_EQ((*h)->LocalAddr().port, l->Addr().port);
  EXPECT_EQ((*e)->RemoteAddr().port, l->Addr().port);

  ASSERT_TRUE(io.Run(writeText(**e, "hello hub")));
  EXPECT_EQ(io.Run(readN(**h, 9)), "hello hub");
  ASSERT_TRUE(io.Run(writeText(**h, "hello edge")));
  EXPECT_EQ(io.Run(readN(**e, 10)), "hello edge");

  // The edge's close reads as the end of the stream on the hub.
  (*e)->Close();
  std::uint8_t b[1];
  auto r = io.Run((*h)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
}

// One write far beyond the message limit goes out as several messages: a
// single message would exceed what the peer reads and end the connection
// with 1009.
TEST_F(WSSTest, OneWriteLargerThanTheMessageLimitArrivesWhole) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dial(*l);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (auto* pair : {&*e, &*h}) {
    auto& from = **pair;
    auto& to = pair == &*e ? **h : **e;
    auto got = io.Start(readN(to, big.size()));
    ASSERT_TRUE(io.Run(writeText(from, big)));
    EXPECT_TRUE(got.get() == big);
  }
}

}  // namespace
}  // namespace korvane::transport
