#include "internal/app/common/pair_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/app/common/forwarding_for_test.hpp"
#include "internal/app/common/pair_admissions.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kLedgerHub(64, 'a');

using app::testing::explicitMaps;
using app::testing::tcpMap;

pairing::ForwardingPolicy policyOf(const config::ForwardingConfig& f) {
  auto policy = PairForwardingPolicy(f);
  EXPECT_TRUE(policy) << policy.error().Message();
  return *policy;
}

std::string hashOf(const config::ForwardingConfig& f) { return *pairing::ForwardingPolicyHash(policyOf(f)); }

config::ForwardingConfig fullPort(std::uint16_t tcpProxy = 15001) {
  config::ForwardingConfig f;
  f.Mode = "full_port";
  f.FullPortTCPProxy = tcpProxy;
  f.FullPortUDPProxy = 15002;
  f.ProtectedTCPPorts = {22};
  return f;
}

storedPairMetadata record(std::string pairID, char edge, const config::ForwardingConfig& signedMaps) {
  auto features = pairing::ForwardingPolicyFeatures(policyOf(signedMaps));
  if (!features || features->empty()) features = std::vector<std::string>{"tcp_forward"};
  return storedPairMetadata{.PairID = std::move(pairID),
                            .HubKeyHash = kLedgerHub,
                            .EdgeKeyHash = std::string(64, edge),
                            .Features = *features,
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
      // A member the hub never writes twice: no value of it may win.
      {"ledger_twice",
       [](const fs::path& d) {
         std::string text = slurp(d / "ledger.json");
         text.insert(text.size() - 1, R"(,"sequence":9)");
         ASSERT_TRUE(WritePrivateBytesAtomic((d / "ledger.json").string(), text));
       },
       "json: repeated field \"sequence\""},
      {"mode_0400", [](const fs::path& d) { fs::permissions(d / "pair.json", fs::perms::owner_read); }, ""},
      {"mode_0200", [](const fs::path& d) { fs::permissions(d / "pair.json", fs::perms::owner_write); },
       "app: private file is not readable by its owner: 0200"},
  };
  for (const auto& c : cases) {
    put(c.id, 'g', web, 5);
    c.damage(dir(c.id));
  }
  fs::create_directory_symlink(dir("pair_ledger"), dir("linked_dir"));
  fs::create_directories(dir(".korvane-hub-pair-x1"));  // a temporary directory is no pair

  auto pairs = listHubPairs(root(), kLedgerHub);
  ASSERT_EQ(pairs.Readable.size(), 3u);
  EXPECT_EQ(pairs.Readable[0].Record.PairID, "mode_0400") << "its owner may read it, and no one else";
  pairs.Readable.erase(pairs.Readable.begin());
  EXPECT_EQ(pairs.Readable[0].Record.PairID, "pair_ledger");
  ASSERT_TRUE(pairs.Readable[0].Ledger);
  EXPECT_EQ(pairs.Readable[0].Ledger->Sequence, 1u);
  EXPECT_EQ(pairs.Readable[1].Record.PairID, "pair_legacy");
  EXPECT_FALSE(pairs.Readable[1].Ledger);
  EXPECT_EQ(pairs.Readable[1].WrittenAt, std::chrono::seconds(1700000000));

  std::map<std::string, std::string> refused;
  std::map<std::string, const damagedPair*> damaged;
  for (const auto& d : pairs.Damaged) {
    refused[d.PairID] = d.Refusal.Named.Message();
    damaged[d.PairID] = &d;
  }
  ASSERT_EQ(refused.size(), cases.size());  // mode_0400 is readable; linked_dir is refused
  for (const auto& c : cases) {
    if (c.id == "mode_0400") continue;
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

  // The way out fits the cause.
  const std::string steps = "pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id";
  EXPECT_EQ(damaged["mode_0644"]->Refusal.WayOut,
            "make it private to the hub's user again: chmod 600 " + (dir("mode_0644") / "pair.json").string());
  EXPECT_EQ(damaged["mode_0200"]->Refusal.WayOut,
            "make it private to the hub's user again: chmod 600 " + (dir("mode_0200") / "pair.json").string());
  EXPECT_EQ(damaged["truncated"]->Refusal.WayOut,
            "restore it as a private 0600 file of the hub's user, or remove that pair directory and pair again (" +
                steps + ")");
  EXPECT_EQ(damaged["linked_dir"]->Refusal.WayOut,
            "put the pair's directory itself back at " + dir("linked_dir").string() +
                " (a link is never followed), or remove what is there and pair again (" + steps + ")");
  // What can still be known of a refused pair: its record and place where
  // only the mode is wrong, nothing of a damaged one.
  ASSERT_TRUE(damaged["mode_0644"]->Record);
  EXPECT_EQ(damaged["mode_0644"]->Place, 5u);
  ASSERT_TRUE(damaged["ledger_0644"]->Record);
  EXPECT_EQ(damaged["ledger_0644"]->Place, 5u);
  EXPECT_FALSE(damaged["truncated"]->Record);
  EXPECT_FALSE(damaged["ledger_twice"]->Place);
  EXPECT_FALSE(damaged["link_to_good"]->Record) << "a link is never followed";

  // Another hub's pairs are refused too: admission binds pairs to this hub's key.
  EXPECT_EQ(listHubPairs(root(), std::string(64, 'b')).Readable.size(), 0u);
}

// The reader's rules are those a serve of the hub's user without any
// privilege meets: every entry on the way is that user's, so a root that
// reads what such a serve cannot (another user's files) refuses it too, and
// says to give it back.
TEST_F(PairLedgerTest, EntriesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const auto web = explicitMaps({tcpMap("web", 8080)});
  put("pair_0123", 'e', web, 1);
  const uid_t other = 65534;
  struct Case {
    std::string name;
    fs::path entry;
    std::string why, wayOut;
  };
  const std::string rec = (dir("pair_0123") / "pair.json").string();
  const std::string led = (dir("pair_0123") / "ledger.json").string();
  const std::string pairDir = dir("pair_0123").string();
  const std::vector<Case> cases = {
      {"record", rec, rec + ": app: private file is not owned by the effective user",
       "give it back to the hub's user: chown root " + rec},
      {"ledger", led, led + ": app: private file is not owned by the effective user",
       "give it back to the hub's user: chown root " + led},
      {"pair directory", pairDir, "app: " + pairDir + " is not owned by the effective user",
       "give it back to the hub's user: chown root " + pairDir},
      {"pairs root", root(), "app: " + root() + " is not owned by the effective user",
       "give it back to the hub's user: chown root " + root()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(c.entry.c_str(), other, static_cast<gid_t>(-1)), 0);
    auto read = readPair(root(), "pair_0123", kLedgerHub);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Fault, pairFault::Owner);
    EXPECT_EQ(read.error().Named.Message(), c.why);
    EXPECT_EQ(read.error().WayOut, c.wayOut);
    ASSERT_EQ(::chown(c.entry.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
  // Both wrong: both put right in one way out.
  ASSERT_EQ(::chown(rec.c_str(), other, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(rec.c_str(), 0644), 0);
  auto both = readPair(root(), "pair_0123", kLedgerHub);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().WayOut, "give it back to the hub's user, private: chown root " + rec + "; chmod 600 " + rec);
  ASSERT_EQ(::chown(rec.c_str(), 0, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(rec.c_str(), 0600), 0);
  // A pair directory others may enter is refused; a pairs root others may
  // read but not write is not.
  ASSERT_EQ(::chmod(pairDir.c_str(), 0755), 0);
  auto open = readPair(root(), "pair_0123", kLedgerHub);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Fault, pairFault::Mode);
  EXPECT_EQ(open.error().WayOut, "make it private to the hub's user again: chmod 700 " + pairDir);
  ASSERT_EQ(::chmod(pairDir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  EXPECT_TRUE(readPair(root(), "pair_0123", kLedgerHub));
  ASSERT_EQ(::chmod(root().c_str(), 0775), 0);
  EXPECT_EQ(readPair(root(), "pair_0123", kLedgerHub).error().Fault, pairFault::Mode);
}

// Each edge serves under its newest pair: by the ledgers' places whatever
// the files' times say. Where some pair lacks a ledger the records' times
// decide, whichever pair has one (a pair made by the release before ledgers
// after one made with a ledger is the newer), and the order is a guess.
TEST_F(PairLedgerTest, EachEdgesNewestPairByItsPlace) {
  const auto web = explicitMaps({tcpMap("web", 8080)});
  put("pair_e_first", 'e', web, 1, 1900000000);  // a clock that was ahead
  put("pair_e_second", 'e', web, 2, 1600000000);
  put("pair_f_old", 'f', web, 0, 1600000000);
  put("pair_f_new", 'f', web, 0, 1700000000);
  put("pair_g_only", 'g', web, 0, 1600000000);
  put("pair_h_ledger", 'h', web, 3, 1600000000);
  put("pair_h_legacy", 'h', web, 0, 1700000000);  // paired on the release before, after that one
  put("pair_i_legacy", 'i', web, 0, 1600000000);
  put("pair_i_ledger", 'i', web, 4, 1700000000);
  // The damaged pair of a known edge takes its place too.
  put("pair_j_old", 'j', web, 5, 1600000000);
  put("pair_j_newer", 'j', web, 6, 1500000000);
  fs::permissions(dir("pair_j_newer") / "pair.json", fs::perms::group_read, fs::perm_options::add);
  const auto pairs = listHubPairs(root(), kLedgerHub);
  ASSERT_EQ(pairs.Damaged.size(), 1u);
  const auto edges = pairsByEdge(pairs);
  ASSERT_EQ(edges.size(), 6u);
  std::map<std::string, std::pair<std::vector<std::string>, bool>> got;
  for (const auto& e : edges) {
    std::vector<std::string> ids;
    for (const auto& p : e.Newest) ids.push_back(p.PairID());
    got[ids.back().substr(0, 7)] = {ids, e.OrderGuessed};
  }
  using order = std::pair<std::vector<std::string>, bool>;
  EXPECT_EQ(got["pair_e_"], (order{{"pair_e_second", "pair_e_first"}, false}));
  EXPECT_EQ(got["pair_f_"], (order{{"pair_f_new", "pair_f_old"}, true}));
  EXPECT_EQ(got["pair_g_"], (order{{"pair_g_only"}, false}));
  EXPECT_EQ(got["pair_h_"], (order{{"pair_h_legacy", "pair_h_ledger"}, true}));
  EXPECT_EQ(got["pair_i_"], (order{{"pair_i_ledger", "pair_i_legacy"}, true}));
  EXPECT_EQ(got["pair_j_"], (order{{"pair_j_newer", "pair_j_old"}, false}));
  EXPECT_NE(edges[5].Newest[0].Damaged, nullptr);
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

  pairPolicyJudge judge(now);
  auto ledger = judge.For(*byID["pair_ledger"]);
  ASSERT_TRUE(ledger.Maps);
  EXPECT_EQ(ledger.Maps->IDs, forwarder::MapIDSet{"web"});
  EXPECT_FALSE(ledger.Maps->Every);
  EXPECT_FALSE(ledger.Guessed);
  // The same hash without a ledger: what the ledger said holds for it too.
  auto sameHash = judge.For(*byID["pair_legacy"]);
  ASSERT_TRUE(sameHash.Maps);
  EXPECT_EQ(sameHash.Maps->IDs, forwarder::MapIDSet{"web"});

  pairPolicyJudge fresh(now);
  auto guessed = fresh.For(*byID["pair_legacy"]);
  EXPECT_TRUE(guessed.Guessed);
  EXPECT_FALSE(guessed.Maps) << "fifteen maps later, no subset search finds it";
  auto found = fresh.For(*byID["pair_legacy_two"]);
  EXPECT_TRUE(found.Guessed);
  EXPECT_FALSE(found.Maps);
  pairPolicyJudge few(explicitMaps({tcpMap("web", 8080), tcpMap("added3", 9003), tcpMap("mail", 25)}));
  auto small = few.For(*byID["pair_legacy"]);
  ASSERT_TRUE(small.Maps);
  EXPECT_EQ(small.Maps->IDs, forwarder::MapIDSet{"web"});
  EXPECT_TRUE(small.Guessed);

  auto moved = judge.For(*byID["pair_moved"]);
  ASSERT_TRUE(moved.Maps);
  EXPECT_TRUE(moved.Maps->Empty()) << "web's target changed since: the edge refuses it";
  auto all = judge.For(*byID["pair_all"]);
  ASSERT_TRUE(all.Maps);
  EXPECT_EQ(all.Maps->IDs.size(), 16u);
  EXPECT_FALSE(all.Guessed) << "the configured policy itself";
}

// Outside explicit mode a pair holds the hub's whole policy, or nothing: its
// signed policy is the configured one (the ledger's policy, or without a
// ledger its hash), or its edge refuses every stream. A pair signed in
// another mode holds nothing in any mode.
TEST_F(PairLedgerTest, AWholePolicyOrNothing) {
  const auto web = explicitMaps({tcpMap("web", 8080)});
  config::ForwardingConfig range;
  range.Mode = "range";
  range.TCPRanges = {"8000-8001"};
  put("fp_ledger", 'a', fullPort(), 1);
  put("fp_legacy", 'b', fullPort(), 0);
  put("fp_other_ports", 'c', fullPort(16001), 2);
  put("maps_ledger", 'd', web, 3);
  put("maps_legacy", 'e', web, 0);
  put("range_ledger", 'f', range, 4);
  const auto pairs = listHubPairs(root(), kLedgerHub);
  ASSERT_EQ(pairs.Readable.size(), 6u);
  std::map<std::string, const hubPair*> byID;
  for (const auto& p : pairs.Readable) byID[p.Record.PairID] = &p;
  enum holds { All, Nothing, Maps, Unknown };
  auto what = [](const pairHolding& h) {
    if (!h.Maps) return Unknown;
    if (h.Maps->Every) return All;
    return h.Maps->IDs.empty() ? Nothing : Maps;
  };
  struct Case {
    std::string configured;
    config::ForwardingConfig forwarding;
    std::map<std::string, holds> want;
  };
  const std::vector<Case> cases = {
      {"full_port", fullPort(),
       {{"fp_ledger", All}, {"fp_legacy", All}, {"fp_other_ports", Nothing}, {"maps_ledger", Nothing},
        {"maps_legacy", Nothing}, {"range_ledger", Nothing}}},
      {"maps", web,
       {{"fp_ledger", Nothing}, {"fp_legacy", Nothing}, {"fp_other_ports", Nothing}, {"maps_ledger", Maps},
        {"maps_legacy", Maps}, {"range_ledger", Nothing}}},
      {"range", range,
       {{"fp_ledger", Nothing}, {"fp_legacy", Nothing}, {"maps_ledger", Nothing}, {"range_ledger", All}}},
  };
  for (const auto& c : cases) {
    pairPolicyJudge judge(c.forwarding);
    for (const auto& [id, want] : c.want) EXPECT_EQ(what(judge.For(*byID[id])), want) << c.configured << ": " << id;
  }
}

// Places come one after another, above every ledger present and every place
// given before (a pair removed since does not give its place again), also
// when issue steps of one listener run at once.
TEST_F(PairLedgerTest, PlacesAreGivenOnceEach) {
  put("pair_restored", 'e', explicitMaps({}), 7);
  auto first = takePairSequence(state.string(), kLedgerHub);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 8u);
  fs::remove_all(dir("pair_restored"));
  std::vector<std::uint64_t> got(8);
  std::vector<std::thread> steps;
  for (auto& g : got) steps.emplace_back([&] { g = *takePairSequence(state.string(), kLedgerHub); });
  for (auto& t : steps) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{9, 10, 11, 12, 13, 14, 15, 16}));
}

// A place taken by a pairing that never published its pair (killed, or
// refused when it wrote it) is no pair made, and is written nowhere: only a
// published pair is recorded, in the form the release before reads and
// writes, and the record never goes back.
TEST_F(PairLedgerTest, PairsWereMadeOnlyOnceOneWasPublished) {
  const std::string sequence = pairSequencePath(state.string());
  EXPECT_FALSE(pairsWereMade(state.string()));
  ASSERT_TRUE(takePairSequence(state.string(), kLedgerHub));
  EXPECT_FALSE(pairsWereMade(state.string())) << "a place taken, no pair published";
  EXPECT_FALSE(fs::exists(sequence));
  ASSERT_TRUE(recordPairPublished(state.string(), 1));
  EXPECT_TRUE(pairsWereMade(state.string()));
  EXPECT_EQ(slurp(sequence), R"({"last":1})");
  // The release before's file, which it wrote when it gave a place.
  ASSERT_TRUE(WritePrivateBytesAtomic(sequence, R"({"last":3})"));
  EXPECT_TRUE(pairsWereMade(state.string()));
  auto next = takePairSequence(state.string(), kLedgerHub);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, 4u);
  EXPECT_EQ(slurp(sequence), R"({"last":3})") << "a place taken is not written";
  ASSERT_TRUE(recordPairPublished(state.string(), *next));
  EXPECT_EQ(slurp(sequence), R"({"last":4})");
  ASSERT_TRUE(recordPairPublished(state.string(), 2));
  EXPECT_EQ(slurp(sequence), R"({"last":4})") << "a pair published late never lowers the record";
  EXPECT_FALSE(pairSequenceRecord::Decode(nlohmann::ordered_json::parse(R"({"last":4,"published":3})")))
      << "a member the file never holds";
}

// A ledger the reader refuses still bounds the next place when its place
// can be read; when it cannot, no place is given (it could be the same as
// that pair's), and neither when a directory stands where the sequence file
// belongs or the last place has been given. Each refusal names the file and
// the way out, and nothing is written.
TEST_F(PairLedgerTest, NoPlaceIsGivenTwice) {
  const auto web = explicitMaps({tcpMap("web", 8080)});
  put("pair_open", 'e', web, 20);
  fs::permissions(dir("pair_open") / "ledger.json", fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(*nextPairPlace(state.string()), 21u) << "a refused ledger's place still counts";
  const std::string steps = "pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id";
  const std::string ledger = (dir("pair_open") / "ledger.json").string();
  const std::string sequence = pairSequencePath(state.string());
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string path, detail;
  };
  const std::vector<Case> cases = {
      {"a ledger whose place cannot be read",
       [&] { ASSERT_TRUE(WritePrivateBytesAtomic(ledger, R"({"sequence":"twenty"})")); }, ledger,
       "the place of pair \"pair_open\" in this hub's order cannot be read from " + ledger +
           " (json: cannot unmarshal string into field sequence of type uint53), and a new pair could be given the "
           "same: restore it as a private 0600 file of the hub's user, or remove that pair directory (" +
           dir("pair_open").string() + ") and pair its edge again (" + steps + ")"},
      {"a ledger that repeats its place",
       [&] { ASSERT_TRUE(WritePrivateBytesAtomic(ledger, R"({"sequence":20,"sequence":1})")); }, ledger, ""},
      {"a directory for the sequence file", [&] { fs::create_directory(sequence); }, sequence,
       "pairing records the places of this hub's order of pairs in " + sequence + ", which is a directory that no "
       "write can replace: move it out of the way (mv " + sequence + " " + sequence + ".moved), and the ledgers of "
       "the pairs give the next place"},
      {"the last place given", [&] { ASSERT_TRUE(WritePrivateBytesAtomic(sequence, R"({"last":9007199254740991})")); },
       sequence,
       "this hub's order of pairs has given its last place (9007199254740991, recorded in " + sequence + "): remove " +
           sequence + ", and the ledgers of the pairs give the next place"},
      {"a ledger at the last place",
       [&] {
         const pairLedger l{.PairID = "pair_open", .Sequence = 9007199254740991, .ForwardingPolicy = policyOf(web)};
         ASSERT_TRUE(WritePrivateBytesAtomic(ledger, l.Encode()));
       },
       ledger,
       "a pair holds the last place of this hub's order (9007199254740991, in " + ledger + ") and no later pair can "
       "follow it: remove that pair directory (" + dir("pair_open").string() + ") and pair its edge again (" + steps +
           ")"},
  };
  const pairLedger good{.PairID = "pair_open", .Sequence = 20, .ForwardingPolicy = policyOf(web)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sequence);
    ASSERT_TRUE(WritePrivateBytesAtomic(ledger, good.Encode()));
    c.make();
    const std::string before = fs::is_regular_file(sequence) ? slurp(sequence) : "";
    auto next = nextPairPlace(state.string());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Path, c.path);
    if (!c.detail.empty()) {
      EXPECT_EQ(next.error().Detail, c.detail);
    }
    auto taken = takePairSequence(state.string(), kLedgerHub);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Message(), "hub app: " + next.error().Detail);
    EXPECT_EQ(fs::is_regular_file(sequence) ? slurp(sequence) : "", before);
  }
}

// Which pair an edge's carriers were last admitted with, from what serve
// recorded beside each ledger: only an admission with an older pair made
// after the newest was published says the edge serves under the older one.
// Every reader of the pair directory leaves the record (and a temporary a
// killed writer left) alone.
TEST_F(PairLedgerTest, AnEdgeIsServedUnderAnOlderPairOnlyWhenAdmittedWithItAfterItsNewest) {
  const auto web = explicitMaps({tcpMap("web", 8080)});
  using Time = std::chrono::system_clock::time_point;
  const auto at = [](int s) { return Time(std::chrono::seconds(1700000000 + s) + std::chrono::nanoseconds(7)); };
  struct Record {
    std::string id;
    int at;
    std::optional<std::uint64_t> published;
  };
  struct Case {
    std::string name;
    std::vector<Record> records;
    bool olderWithoutLedger = false;
    std::string admitted;  // the older pair judged served, "" for none
  } cases[] = {
      {"no carrier came", {}, false, ""},
      {"admitted before the newest was published", {{"pair_old1", 10, 1}}, false, ""},
      {"admitted after the newest was published", {{"pair_old1", 10, 2}}, false, "pair_old1"},
      {"moved on to the newest since", {{"pair_old1", 10, 2}, {"pair_new2", 20, 2}}, false, ""},
      {"went back to the older pair", {{"pair_old1", 30, 2}, {"pair_new2", 20, 2}}, false, "pair_old1"},
      {"the same moment", {{"pair_old1", 20, 2}, {"pair_new2", 20, 2}}, false, ""},
      {"nothing known of what was published", {{"pair_old1", 10, std::nullopt}}, false, ""},
      {"the order is a guess", {{"pair_old1", 10, 2}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state / "pairs");
    put("pair_old1", 'e', web, c.olderWithoutLedger ? 0 : 1, 1700000000);
    put("pair_new2", 'e', web, 2, 1700000100);
    for (const auto& r : c.records) {
      ASSERT_TRUE(writePairAdmitted(root(), r.id, pairAdmittedRecord{.AdmittedAt = at(r.at), .Published = r.published}));
      auto back = readPairAdmitted(root(), r.id);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->AdmittedAt, at(r.at)) << "to the nanosecond";
      EXPECT_EQ(back->Published, r.published);
    }
    std::ofstream(dir("pair_new2") / ".korvane-state-admitted.json-left") << "{";
    const auto pairs = listHubPairs(root(), kLedgerHub);
    ASSERT_EQ(pairs.Readable.size(), 2u);
    EXPECT_TRUE(pairs.Damaged.empty());
    const auto edges = pairsByEdge(pairs);
    ASSERT_EQ(edges.size(), 1u);
    auto served = servedUnderOlderPair(root(), edges[0]);
    if (c.admitted.empty()) {
      EXPECT_FALSE(served) << served->Admitted->PairID();
      continue;
    }
    ASSERT_TRUE(served);
    EXPECT_EQ(served->Admitted->PairID(), c.admitted);
    EXPECT_EQ(served->Newest->PairID(), "pair_new2");
  }
  // A record that is not whole, or another user's to write, says nothing.
  ASSERT_TRUE(WritePrivateBytesAtomic((dir("pair_old1") / "admitted.json").string(), R"({"admitted_at":"x"})"));
  EXPECT_FALSE(readPairAdmitted(root(), "pair_old1"));
  ASSERT_TRUE(WritePrivateBytesAtomic((dir("pair_old1") / "admitted.json").string(),
                                      R"({"admitted_at":"2024-01-01T00:00:00Z","published":2,"more":1})"));
  EXPECT_FALSE(readPairAdmitted(root(), "pair_old1"));
  ASSERT_EQ(::chmod((dir("pair_old1") / "admitted.json").c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateBytesAtomic((dir("pair_new2") / "admitted.json").string(),
                                      R"({"admitted_at":"2024-01-01T00:00:00Z"})"));
  EXPECT_TRUE(readPairAdmitted(root(), "pair_new2"));
  ASSERT_EQ(::chmod((dir("pair_new2") / "admitted.json").c_str(), 0644), 0);
  EXPECT_FALSE(readPairAdmitted(root(), "pair_new2"));
}

}  // namespace
}  // namespace korvane::app::common
