// What a serving hub writes about the carriers it refuses, with the real
// programs: a carrier that holds one of this hub's edge carrier certificates
// can send any hello it likes, so what a hello claims is written as a claim,
// with where it came from, a bounded number of times; a refusal for a
// damaged pair record of the hub's own is written all the same.

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/admission.hpp"
#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "tests/road_for_test.hpp"

namespace {

using namespace korvane;
using namespace korvane::tests;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// An edge's carrier, dialled with its own configuration and certificate,
// that sends one hello naming `pairID` with `edgeKey` and waits for the hub
// to end the carrier. Returns what went wrong, "" when the hub closed it.
class HelloSender {
 public:
  explicit HelloSender(const std::string& edgeConfig) : work_(asio::make_work_guard(io_)) {
    auto loaded = app::common::LoadRoleConfig(edgeConfig, "edge");
    EXPECT_TRUE(loaded) << loaded.error().Message();
    if (loaded) cfg_ = loaded->Config;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HelloSender() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string Send(const std::string& pairID, const identity::PublicKey& edgeKey) {
    auto sent = asio::co_spawn(io_, send(pairID, base::EncodeBase64URL(edgeKey)), asio::use_future);
    // The exchange is dropped with the sender's io_context if it never ends.
    if (sent.wait_for(30s) != std::future_status::ready) return "the hub did not end the carrier within 30 s";
    return sent.get();
  }

 private:
  asio::awaitable<std::string> send(std::string pairID, std::string edgeKey) {
    auto endpoint = app::common::SelectEndpoint(cfg_, "");
    if (!endpoint) co_return endpoint.error().Message();
    app::common::ProductionCarrierFactory factory;
    auto dialed = co_await factory.Dial(base::Context::Background(), cfg_, *endpoint, "tls");
    if (!dialed) co_return "dial: " + dialed.error().Message();
    auto& carrier = **dialed;
    app::common::admissionHello hello{.Version = app::common::kAdmissionVersion, .Intent = "", .PairID = pairID,
                                      .EdgePublicKey = edgeKey};
    if (auto r = co_await app::common::writeAdmission(carrier, hello); !r) co_return "hello: " + r.error().Message();
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await carrier.ReadSome(buf);
    carrier.Close();
    if (n) co_return "the hub answered a hello it should have refused";
    co_return "";
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  config::Config cfg_;
};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Hellos that claim a healthy pair with another key, and many that claim
// pairs this hub never had: the first is written as a claim from its
// address, without advice to pair the healthy edge again; of the many at
// most ten lines a minute, the rest counted in one line when serve ends.
// Meanwhile the real edge's record is damaged, and its refusal is written
// all the same.
// The hub's serve with its standard error into `errFile`, read as it
// grows: a pipe nobody reads while the hellos come would hold the hub up at
// a full pipe.
Child serveWritingErrors(const PairedPrograms& road, const std::string& errFile) {
  return Child("/bin/sh", {"-c", "exec \"$0\" serve --config \"$1\" 2>\"$2\"", kHub, road.Hub(), errFile});
}

// The hub of `road` says it is active.
bool servesActive(const PairedPrograms& road) {
  return holdsWithin(30s, [&] {
    auto s = run(kHub, {"status", "--config", road.Hub()});
    return s.out.find("State: active") != std::string::npos;
  });
}

TEST(ServeRefusalsPrograms, ClaimsAreBoundedAndADamagedRecordIsStillWritten) {
  EchoTarget target;
  PairedPrograms road(target.port, "primary = \"tls\"");
  ASSERT_EQ(road.Pair(), "");
  const std::string id =
      nlohmann::json::parse(std::ifstream(road.dir + "/edge/state/pending-pair.json"))["pair_id"].get<std::string>();
  auto edgeKey = identity::Load(road.dir + "/edge/credentials/node.key");
  ASSERT_TRUE(edgeKey) << edgeKey.error().Message();
  auto stranger = identity::NodeIdentity::FromSeed(base::Bytes(32, 7));
  ASSERT_TRUE(stranger);

  const std::string errFile = road.dir + "/hub.err";
  Child hub = serveWritingErrors(road, errFile);
  auto written = [&] { return korvane::testing::readFile(errFile); };
  ASSERT_TRUE(servesActive(road));
  HelloSender sender(road.Edge());
  EXPECT_EQ(sender.Send(id, stranger->Public()), "");
  // Enough to pass the bound many times over, few enough to send within the minute
  // the bound counts even on a slow machine.
  constexpr int kMadeUp = 60;
  for (int i = 0; i < kMadeUp; ++i) ASSERT_EQ(sender.Send(fmt::format("made-up-{:04}", i), edgeKey->Public()), "") << i;

  const std::string record = road.dir + "/hub/state/pairs/" + id + "/pair.json";
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  Child edge(kEdge, {"serve", "--config", road.Edge()});
  const std::string damaged = "Warning: a carrier of pair \"" + id + "\" was refused: " + record +
                              ": app: private file permissions are too broad: 0644: make it private to the hub's user "
                              "again: chmod 600 " + record + "\n";
  EXPECT_TRUE(holdsWithin(30s, [&] { return written().find(damaged) != std::string::npos; })) << written();
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.finish().code, 0);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.finish().code, 0);

  const std::string err = written();
  EXPECT_EQ(count(err, damaged), 1u) << err;
  const std::string claim = "claimed pair \"" + id + "\" with an edge key that is not the pair's: refused before any "
                            "proof\n";
  ASSERT_EQ(count(err, claim), 1u) << err;
  const auto claimLine = err.rfind("Warning: a carrier from 127.0.0.1:", err.find(claim));
  EXPECT_EQ(claimLine, err.rfind('\n', err.find(claim)) + 1) << err;
  EXPECT_EQ(count(err, "pair it again (pair create, pair listen, pair join, then the new Pair ID into the edge's "
                       "node.pair_id)\n"),
            10u)
      << "ten lines of made-up pairs, each its own claim: " << err;
  EXPECT_EQ(count(err, "claimed pair \"made-up-"), 10u) << err;
  EXPECT_EQ(count(err, fmt::format("Warning: {} more carrier(s) were refused in the last minute without a line each: "
                                   "{} claiming pairs this hub does not know (the last from 127.0.0.1:",
                                   kMadeUp - 10, kMadeUp - 10)),
            1u)
      << err;
  EXPECT_LT(err.size(), 6000u) << "bounded, however many hellos came";
}

// One source floods the hub with hellos of made-up pairs, using up their
// lines, while an edge whose pair was removed on the hub (before serve
// started: known from the note its spent token left) dials, and a hello
// names a pair the hub has with another key: both of those are written all
// the same, and what the flood held back is counted. Standard error stays
// small.
TEST(ServeRefusalsPrograms, AFloodOfMadeUpClaimsKeepsOutNoClaimOfTheHubsOwnPairs) {
  EchoTarget target;
  PairedPrograms road(target.port, "primary = \"tls\"");
  ASSERT_EQ(road.Pair(), "");
  const auto pairID = [&] {
    return nlohmann::json::parse(std::ifstream(road.dir + "/edge/state/pending-pair.json"))["pair_id"].get<std::string>();
  };
  const std::string kept = pairID();
  ASSERT_EQ(road.Pair(), "");
  const std::string removed = pairID();
  ASSERT_NE(kept, removed);
  fs::remove_all(road.dir + "/hub/state/pairs/" + removed);
  auto edgeKey = identity::Load(road.dir + "/edge/credentials/node.key");
  ASSERT_TRUE(edgeKey) << edgeKey.error().Message();
  auto stranger = identity::NodeIdentity::FromSeed(base::Bytes(32, 9));
  ASSERT_TRUE(stranger);

  const std::string errFile = road.dir + "/hub.err";
  Child hub = serveWritingErrors(road, errFile);
  auto written = [&] { return korvane::testing::readFile(errFile); };
  ASSERT_TRUE(servesActive(road));
  HelloSender flood(road.Edge());
  constexpr int kMadeUp = 40;
  for (int i = 0; i < kMadeUp; ++i) ASSERT_EQ(flood.Send(fmt::format("made-up-{:04}", i), edgeKey->Public()), "") << i;
  const std::string gone = "claimed pair \"" + removed + "\", which this hub does not have (removed, or made on "
                           "another hub): refused; if it is an edge of yours, pair it again (pair create, pair listen, "
                           "pair join, then the new Pair ID into the edge's node.pair_id)\n";
  const std::string otherKey = "claimed pair \"" + kept + "\" with an edge key that is not the pair's: refused "
                               "before any proof\n";
  {
    Child edge(kEdge, {"serve", "--config", road.Edge()});
    EXPECT_TRUE(holdsWithin(30s, [&] { return written().find(gone) != std::string::npos; })) << written();
    EXPECT_EQ(flood.Send(kept, stranger->Public()), "");
    EXPECT_TRUE(holdsWithin(30s, [&] { return written().find(otherKey) != std::string::npos; })) << written();
    for (int i = kMadeUp; i < 2 * kMadeUp; ++i) {
      ASSERT_EQ(flood.Send(fmt::format("made-up-{:04}", i), edgeKey->Public()), "") << i;
    }
    edge.signal(SIGTERM);
    EXPECT_EQ(edge.finish().code, 0);
  }
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.finish().code, 0);

  const std::string err = written();
  EXPECT_GE(count(err, gone), 1u) << err;
  EXPECT_GE(count(err, otherKey), 1u) << err;
  // However the minutes fell, most of the flood was held back and counted.
  EXPECT_LE(count(err, "claimed pair \"made-up-"), 30u) << err;
  EXPECT_NE(err.find("claiming pairs this hub does not know (the last from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_LT(err.size(), 10000u) << "bounded, however many hellos came";
}

}  // namespace
