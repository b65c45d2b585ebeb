#include "internal/app/common/pair_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/app/common/forwarding_for_test.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;

const std::string kLedgerHub(64, 'a');

using app::testing::explicitMaps;
using app::testing::tcpMap;

pairing::ForwardingPolicy policyOf(const config::ForwardingConfig& f) {
  auto policy = PairForwardingPolicy(f);
  EXPECT_TRUE(policy) << policy.error().Message();
  return *policy;
}

std::string hashOf(const config::ForwardingConfig& f) { return *pairing::ForwardingPolicyHash(policyOf(f)); }

storedPairMetadata record(std::string pairID, char edge, const config::ForwardingConfig& signedMaps) {
  return storedPairMetadata{.PairID = std::move(pairID),
                            .HubKeyHash = kLedgerHub,
                            .EdgeKeyHash = std::string(64, edge),
                            .Features = {"tcp_forward"},
                            .IranEndpoint = "hub.example:443",
                            .CarrierServerName = "carrier.example",
                            .HubCarrierCertificateHash = std::string(64, 'c'),
                            .ForwardingPolicyHash = hashOf(signedMaps)};
}

class PairLedgerTest : public ::testing::Test {
 protected:
  fs::path state;
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-pair-ledger-XXXXXX";
    state = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(state); }
  std::string root() const { return (state / "pairs").string(); }
  fs::path dir(const std::string& id) const { return state / "pairs" / id; }

  // A pair as the issue step leaves it: its record and, when `sequence` is
  // not 0, its ledger; pair.json's time set to `writtenAt` seconds.
  void put(const std::string& id, char edge, const config::ForwardingConfig& signedMaps, std::uint64_t sequence,
           time_t writtenAt = 1700000000) {
    const auto r = record(id, edge, signedMaps);
    ASSERT_TRUE(WritePrivateBytesAtomic((dir(id) / "pair.json").string(), r.Encode()));
    if (sequence != 0) {
      const pairLedger l{.PairID = id, .Sequence = sequence, .ForwardingPolicy = policyOf(signedMaps)};
      ASSERT_TRUE(WritePrivateBytesAtomic((dir(id) / "ledger.json").string(), l.Encode()));
    }
    const timespec at[2] = {{writtenAt, 0}, {writtenAt, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir(id) / "pair.json").c_str(), at, 0), 0);
  }
};

TEST_F(PairLedgerTest, ALedgerBelongsToItsRecord) {
  const auto web = explicitMaps({tcpMap("web", 8080)});
  const auto r = record("pair_0123", 'e', web);
  const pairLedger good{.PairID = "pair_0123", .Sequence = 3, .ForwardingPolicy = policyOf(web)};
  auto decoded = pairLedger::Decode(*base::ParseJSON(good.Encode()));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->Encode(), good.Encode());
  EXPECT_TRUE(validatePairLedger(r, good));

  struct Case {
    std::string name;
    std::function<void(pairLedger&)> change;
  } cases[] = {
      {"another pair's", [](pairLedger& l) { l.PairID = "pair_9999"; }},
      {"no place", [](pairLedger& l) { l.Sequence = 0; }},
      {"another policy", [](pairLedger& l) { l.ForwardingPolicy = policyOf(explicitMaps({tcpMap("web", 8081)})); }},
      {"not canonical", [](pairLedger& l) { l.ForwardingPolicy.Maps->push_back(l.ForwardingPolicy.Maps->front()); }},
  };
  for (const auto& c : cases) {
    auto l = good;
    c.change(l);
    auto v = validatePairLedger(r, l);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), "hub app: completed pair ledger is invalid") << c.name;
  }
  std::string extra = good.Encode();
  extra.insert(1, R"("note":1,)");
  EXPECT_FALSE(pairLedger::Decode(*base::ParseJSON(extra)));
}

// The listing is what admission would do with each pair directory: the ones
// it admits, with their ledgers, and the ones it refuses, each refusal
// naming its file.
TEST_F(PairLedgerTest, ListsWhatAdmissionAcceptsAndWhatItRefuses) {
  EXPECT_TRUE(listHubPairs(root(), kLedgerHub).Readable.empty()) << "no pairs root";
  const auto web = explicitMaps({tcpMap("web", 8080)});
  put("pair_ledger", 'e', web, 1);
  put("pair_legacy", 'f', web, 0);
  struct Case {
    std::string id;
    std::function<void(const fs::path& dir)> damage;
    std::string why;  // after "<file>: "
  };
  const std::vector<Case> cases = {
      {"mode_0644", [](const fs::path& d) { fs::permissions(d / "pair.json", fs::perms::others_read, fs::perm_options::add); },
       "app: private file permissions are too broad: 0604"},
      {"truncated", [](const fs::path& d) { fs::resize_file(d / "pair.json", 10); }, ""},
      {"a_byte_more", [](const fs::path& d) { std::ofstream(d / "pair.json", std::ios::app) << "x"; },
       "app: trailing private state data"},
      {"link_to_good",
       [this](const fs::path& d) {
         fs::remove(d / "pair.json");
         fs::create_symlink(dir("pair_ledger") / "pair.json", d / "pair.json");
       },
       "app: expected a regular private file"},
      {"fifo_here",
       [](const fs::path& d) {
         fs::remove(d / "pair.json");
         ASSERT_EQ(::mkfifo((d / "pair.json").c_str(), 0600), 0);
       },
       "app: expected a regular private file"},
      {"removed_rec", [](const fs::path& d) { fs::remove(d / "pair.json"); }, ""},
      {"ledger_0644",
       [](const fs::path& d) { fs::permissions(d / "ledger.json", fs::perms::group_read, fs::perm_options::add); },
       "app: private file permissions are too broad: 0640"},
      {"ledger_other",
       [](const fs::path& d) {
         const pairLedger l{.PairID = "ledger_other", .Sequence = 2, .ForwardingPolicy = policyOf(explicitMaps({}))};
         ASSERT_TRUE(WritePrivateBytesAtomic((d / "ledger.json").string(), l.Encode()));
       },
       "hub app: completed pair ledger is invalid"},
  };
  for (const auto& c : cases) {
    put(c.id, 'g', web, 5);
    c.damage(dir(c.id));
  }
  fs::create_directory_symlink(dir("pair_ledger"), dir("linked_dir"));
  fs::create_directories(dir(".korvane-hub-pair-x1"));  // a temporary directory is no pair

  const auto pairs = listHubPairs(root(), kLedgerHub);
  ASSERT_EQ(pairs.Readable.size(), 2u);
  EXPECT_EQ(pairs.Readable[0].Record.PairID, "pair_ledger");
  ASSERT_TRUE(pairs.Readable[0].Ledger);
  EXPECT_EQ(pairs.Readable[0].Ledger->Sequence, 1u);
  EXPECT_EQ(pairs.Readable[1].Record.PairID, "pair_legacy");
  EXPECT_FALSE(pairs.Readable[1].Ledger);
  EXPECT_EQ(pairs.Readable[1].WrittenAt, std::chrono::seconds(1700000000));

  std::map<std::string, std::string> refused;
  for (const auto& d : pairs.Damaged) refused[d.PairID] = d.Why.Message();
  ASSERT_EQ(refused.size(), cases.size() + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string file = (dir(c.id) / (c.id.starts_with("ledger") ? "ledger.json" : "pair.json")).string();
    EXPECT_TRUE(refused[c.id].starts_with(file + ": ")) << refused[c.id];
    if (!c.why.empty()) {
      EXPECT_EQ(refused[c.id], file + ": " + c.why);
    }
    // Admission reads the same way.
    auto one = readHubPair(root(), c.id, kLedgerHub);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Message(), refused[c.id]);
  }
  EXPECT_EQ(refused["linked_dir"], "app: " + dir("linked_dir").string() + " is not a real directory");

  // Another hub's pairs are refused too: admission binds pairs to this hub's key.
  EXPECT_EQ(listHubPairs(root(), std::string(64, 'b')).Readable.size(), 0u);
}

// Each edge serves under its newest pair: by the ledgers' places whatever
// the files' times say; a pair with a ledger is newer than any without one;
// pairs without one by their files' times, which is a guess.
TEST_F(PairLedgerTest, EachEdgesNewestPairByItsPlace) {
  const auto web = explicitMaps({tcpMap("web", 8080)});
  put("pair_e_first", 'e', web, 1, 1900000000);  // a clock that was ahead
  put("pair_e_second", 'e', web, 2, 1600000000);
  put("pair_e_legacy", 'e', web, 0, 2000000000);
  put("pair_f_old", 'f', web, 0, 1600000000);
  put("pair_f_new", 'f', web, 0, 1700000000);
  put("pair_g_only", 'g', web, 0, 1600000000);
  const auto pairs = listHubPairs(root(), kLedgerHub);
  ASSERT_TRUE(pairs.Damaged.empty());
  const auto edges = pairsByEdge(pairs.Readable);
  ASSERT_EQ(edges.size(), 3u);
  auto ids = [](const edgePairs& e) {
    std::vector<std::string> out;
    for (const auto* p : e.Newest) out.push_back(p->Record.PairID);
    return out;
  };
  EXPECT_EQ(ids(edges[0]), (std::vector<std::string>{"pair_e_second", "pair_e_first", "pair_e_legacy"}));
  EXPECT_FALSE(edges[0].OrderGuessed);
  EXPECT_EQ(ids(edges[1]), (std::vector<std::string>{"pair_f_new", "pair_f_old"}));
  EXPECT_TRUE(edges[1].OrderGuessed);
  EXPECT_EQ(ids(edges[2]), (std::vector<std::string>{"pair_g_only"}));
  EXPECT_FALSE(edges[2].OrderGuessed);
}

// A pair's maps are the configured maps whose entries its signed policy
// holds: exactly, from its ledger, however many maps came since; for a pair
// without one, by the subset search (a guess, which fails once too many
// maps came).
TEST_F(PairLedgerTest, TheMapsAPairHolds) {
  std::vector<config::ForwardMap> many = {tcpMap("web", 8080)};
  for (int i = 0; i < 15; ++i) many.push_back(tcpMap("added" + std::to_string(i), static_cast<std::uint16_t>(9000 + i)));
  const auto now = explicitMaps(many);
  const auto web = explicitMaps({tcpMap("web", 8080)});
  put("pair_ledger", 'e', web, 1);
  put("pair_legacy", 'f', web, 0);
  put("pair_legacy_two", 'g', explicitMaps({tcpMap("web", 8080), tcpMap("added3", 9003)}), 0);
  put("pair_moved", 'h', explicitMaps({tcpMap("web", 8081)}), 2);
  put("pair_all", 'i', now, 0);
  const auto pairs = listHubPairs(root(), kLedgerHub);
  ASSERT_EQ(pairs.Readable.size(), 5u);
  std::map<std::string, const hubPair*> byID;
  for (const auto& p : pairs.Readable) byID[p.Record.PairID] = &p;

  pairMapsJudge judge(now);
  auto ledger = judge.For(*byID["pair_ledger"]);
  ASSERT_TRUE(ledger.Maps);
  EXPECT_EQ(*ledger.Maps, forwarder::MapIDSet{"web"});
  EXPECT_FALSE(ledger.Guessed);
  // The same hash without a ledger: what the ledger said holds for it too.
  auto sameHash = judge.For(*byID["pair_legacy"]);
  ASSERT_TRUE(sameHash.Maps);
  EXPECT_EQ(*sameHash.Maps, forwarder::MapIDSet{"web"});

  pairMapsJudge fresh(now);
  auto guessed = fresh.For(*byID["pair_legacy"]);
  EXPECT_TRUE(guessed.Guessed);
  EXPECT_FALSE(guessed.Maps) << "fifteen maps later, no subset search finds it";
  auto found = fresh.For(*byID["pair_legacy_two"]);
  EXPECT_TRUE(found.Guessed);
  EXPECT_FALSE(found.Maps);
  pairMapsJudge few(explicitMaps({tcpMap("web", 8080), tcpMap("added3", 9003), tcpMap("mail", 25)}));
  auto small = few.For(*byID["pair_legacy"]);
  ASSERT_TRUE(small.Maps);
  EXPECT_EQ(*small.Maps, forwarder::MapIDSet{"web"});
  EXPECT_TRUE(small.Guessed);

  auto moved = judge.For(*byID["pair_moved"]);
  ASSERT_TRUE(moved.Maps);
  EXPECT_TRUE(moved.Maps->empty()) << "web's target changed since: the edge refuses it";
  auto all = judge.For(*byID["pair_all"]);
  ASSERT_TRUE(all.Maps);
  EXPECT_EQ(all.Maps->size(), 16u);
  EXPECT_FALSE(all.Guessed) << "the configured policy itself";

  config::ForwardingConfig range;
  range.Mode = "range";
  range.TCPRanges = {"8000-8001"};
  pairMapsJudge outside(range);
  EXPECT_FALSE(outside.For(*byID["pair_ledger"]).Maps);
}

// Places come one after another, above every ledger present and every place
// given before (a pair removed since does not give its place again), also
// when issue steps of one listener run at once.
TEST_F(PairLedgerTest, PlacesAreGivenOnceEach) {
  EXPECT_FALSE(pairsWereMade(state.string()));
  put("pair_restored", 'e', explicitMaps({}), 7);
  auto first = takePairSequence(state.string(), kLedgerHub);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 8u);
  EXPECT_TRUE(pairsWereMade(state.string()));
  fs::remove_all(dir("pair_restored"));
  std::vector<std::uint64_t> got(8);
  std::vector<std::thread> steps;
  for (auto& g : got) steps.emplace_back([&] { g = *takePairSequence(state.string(), kLedgerHub); });
  for (auto& t : steps) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{9, 10, 11, 12, 13, 14, 15, 16}));
}

}  // namespace
}  // namespace korvane::app::common
