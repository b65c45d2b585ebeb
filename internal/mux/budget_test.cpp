// Promises against a shared receive budget: open byte streams never take the
// room datagram streams need.
#include <gtest/gtest.h>

#include "internal/mux/session.hpp"
#include "internal/mux/test_util.hpp"

namespace korvane::mux {
namespace {

using testing::Eventually;
using testing::Loop;
using testing::QuietConfig;
using testing::TCPMeta;
using testing::UDPMeta;

TEST(ReceiveBudget, IdleByteStreamsLeaveRoomForDatagrams) {
  Loop loop;
  auto budget = *NewReceiveAllocator(1 << 20);
  Config cfg = QuietConfig();
  cfg.StreamReceiveBuffer = 256 << 10;
  auto pipe = NewPipe(loop.io.get_executor());
  auto hub = loop.Track(NewSession(pipe.a, SideListener, cfg));
  Config edgeCfg = cfg;
  // Only the edge draws on this budget, so the figures below describe the receiving side alone.
  edgeCfg.ReceiveAllocator = budget;
  auto edge = loop.Track(NewSession(pipe.b, SideDialer, edgeCfg));

  // Sixteen idle streams ask for 1 MiB of credit (their starting windows):
  // the grants stop at three quarters of the budget.
  std::vector<std::shared_ptr<Stream>> idle;
  for (int i = 0; i < 16; i++) {
    idle.push_back(*loop.Run(hub->OpenStream(base::Context::Background(), TCPMeta())));
    idle.push_back(*loop.Run(edge->AcceptStream(base::Context::Background())));
  }
  // Three quarters of 1 MiB is 786432 bytes. The check allows 16 KiB either way, so the total may
  // settle between 770048 and 802816.
  ASSERT_TRUE(Eventually([&] { return budget->Promised() >= (3 << 20) / 4 - 16 * 1024; }));
  EXPECT_LE(budget->Promised(), (3 << 20) / 4 + 16 * 1024);

  // Datagram streams may be promised up to seven eighths, 917504 bytes, so about 128 KiB is still
  // open to this one while the byte streams are at their ceiling.
  auto out = *loop.Run(hub->OpenStream(base::Context::Background(), UDPMeta()));
  auto in = *loop.Run(edge->AcceptStream(base::Context::Background()));
  const base::Bytes datagram(1000, 9);
  std::array<std::uint8_t, 2000> buf{};
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(loop.Run(out->SendDatagram(base::Context::Background(), datagram)));
    auto n = loop.Run(in->RecvDatagramInto(base::Context::Background(), buf));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, datagram.size());
  }
  // Every datagram arrived in the loop above; this also rules out drops that were counted without
  // a receive failing.
  EXPECT_EQ(edge->Stats().QueueDrops, 0u);

  for (auto& s : idle) EXPECT_TRUE(loop.Run(s->Close()));
  EXPECT_TRUE(loop.Run(out->Close()));
  EXPECT_TRUE(loop.Run(in->Close()));
  // Once both ends of every stream are closed, each promise and charge must have been given back;
  // a remainder here is a leak in the accounting.
  EXPECT_TRUE(Eventually([&] { return budget->Promised() == 0 && budget->Used() == 0; }))
      << budget->Promised() << " " << budget->Used();
  EXPECT_FALSE(edge->Err());
}

}  // namespace
}  // namespace korvane::mux
