/*
 * The tests cover a pair record's trip from struct to JSON text and back, the refusals for altered
 * fields, and reading the record from a real directory tree. The cases start from one good record
 * and spoil one thing at a time, so the expected message shows which check refused it. The disk
 * tests build a private state directory for each test, because owner, mode and link rules can only
 * be met by real files. They write no ledger, so they follow the reader's path for a pair that has
 * none.
 */
#include "internal/app/common/stored_pair.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/app/common/private_files.hpp"
#include "internal/base/json.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;

// Serves both as the hash inside the good record and as the reading hub's own, so the two match
// unless a case changes the record.
const std::string kHubHash(64, 'a');

// Passes every check as it stands. The three hashes besides the hub's use different letters, so an
// encoder that swaps two fields changes the text.
storedPairMetadata goodRecord(std::string pairID = "pair_0123") {
  return storedPairMetadata{.PairID = std::move(pairID),
                            .HubKeyHash = kHubHash,
                            .EdgeKeyHash = std::string(64, 'b'),
                            .Features = {"tcp_forward", "udp_forward"},
                            .IranEndpoint = "hub.example:443",
                            .CarrierServerName = "carrier.example",
                            .HubCarrierCertificateHash = std::string(64, 'c'),
                            .ForwardingPolicyHash = std::string(64, 'd')};
}

TEST(StoredPairTest, EncodesKeysInLexicalOrderAndDecodesBack) {
  const auto r = goodRecord();
  // Written out by hand in lexical order, which differs from the struct's member order: an encoder
  // that followed the declaration would put pair_id first and fail here.
  const std::string want =
      R"({"carrier_server_name":"carrier.example","edge_key_hash":")" + std::string(64, 'b') +
      R"(","features":["tcp_forward","udp_forward"],"forwarding_policy_hash":")" + std::string(64, 'd') +
      R"(","hub_carrier_certificate_hash":")" + std::string(64, 'c') + R"(","hub_key_hash":")" + kHubHash +
      R"(","iran_endpoint":"hub.example:443","pair_id":"pair_0123"})";
  EXPECT_EQ(r.Encode(), want);
  auto v = base::ParseJSON(want);
  ASSERT_TRUE(v);
  auto back = storedPairMetadata::Decode(*v);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the encoded text again covers all eight fields at once, so a field that Decode
  // dropped would show up.
  EXPECT_EQ(back->Encode(), want);
}

TEST(StoredPairTest, ValidationRefusals) {
  const std::string binding = "hub app: completed pair metadata binding is invalid";
  const std::string endpoint = "hub app: completed pair carrier endpoint is invalid";
  const std::string carrier = "hub app: completed pair carrier binding is invalid";
  // The ID lengths probe both ends of the 8 to 256 range: "pair_01" has 7 characters and is
  // refused, 256 passes and 257 is refused.
  struct Case {
    std::string name;
    std::function<void(storedPairMetadata&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"as written", [](auto&) {}, ""},
      {"pair ID of 256", [](auto& r) { r.PairID = std::string(256, 'p'); }, ""},
      {"another directory name", [](auto& r) { r.PairID = "pair_9999"; }, binding},
      {"pair ID of 7", [](auto& r) { r.PairID = "pair_01"; }, binding},
      {"pair ID of 257", [](auto& r) { r.PairID = std::string(257, 'p'); }, binding},
      {"another hub", [](auto& r) { r.HubKeyHash = std::string(64, 'f'); }, binding},
      {"edge hash of 63", [](auto& r) { r.EdgeKeyHash.pop_back(); }, binding},
      {"no features", [](auto& r) { r.Features.clear(); }, binding},
      {"endpoint without port", [](auto& r) { r.IranEndpoint = "hub.example"; }, endpoint},
      {"upper-case server name", [](auto& r) { r.CarrierServerName = "Carrier.example"; }, carrier},
      {"server name with trailing dot", [](auto& r) { r.CarrierServerName = "carrier.example."; }, carrier},
      {"upper-case CA hash", [](auto& r) { r.HubCarrierCertificateHash = std::string(64, 'C'); }, carrier},
      {"short CA hash", [](auto& r) { r.HubCarrierCertificateHash.pop_back(); }, carrier},
      {"policy hash unchecked here", [](auto& r) { r.ForwardingPolicyHash = "x"; }, ""},
  };
  for (const auto& c : cases) {
    auto r = goodRecord();
    c.change(r);
    // The record lies in a directory of its own name, but one.
    const std::string dirName = c.name == "another directory name" ? "pair_0123" : r.PairID;
    // The directory name follows the changed ID, so the length cases fail on the pattern itself.
    // With a fixed "pair_0123" they would be refused as a mismatch, and the length rule would go
    // untested.
    auto v = validateStoredPairMetadata(dirName, kHubHash, r);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().Message();
    } else {
      // Stops the whole test when a bad record is accepted, as there is then no error to read on
      // the next line.
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().Message(), c.want) << c.name;
    }
  }
}

class ReadStoredPairTest : public ::testing::Test {
 protected:
  fs::path state;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array. The
    // path assigned from it keeps its own copy after the array is gone.
    char tmpl[] = "/tmp/korvane-stored-pair-XXXXXX";
    state = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(state); }

  // Writes only pair.json and returns its path. The modes are set explicitly because newly created
  // entries take theirs from the umask, which could leave them too open for the reader.
  fs::path put(const std::string& pairID, const std::string& bytes, fs::perms mode = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
    const fs::path dir = state / "pairs" / pairID;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);  // as the pair store makes it
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the mode changes.
    std::ofstream(dir / "pair.json", std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(dir / "pair.json", mode);
    return dir / "pair.json";
  }
};

TEST_F(ReadStoredPairTest, ReadsAValidRecord) {
  // The store's text has no trailing newline, so this also shows that whitespace after the value
  // is accepted, unlike the second value in the refusals below.
  put("pair_0123", goodRecord().Encode() + "\n");
  auto r = readStoredPair(state.string(), "pair_0123", kHubHash);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Encode(), goodRecord().Encode());
}

TEST_F(ReadStoredPairTest, Refusals) {
  const std::string good = goodRecord().Encode();
  std::string extra = good;
  // Position 1 is just after the opening brace, so the text becomes
  // {"note":"x","carrier_server_name":... and stays valid JSON. Only the strict member check can
  // refuse it.
  extra.insert(1, R"("note":"x",)");
  put("extra_key", extra);
  put("two_values", good + good);
  // Owner read and write plus group read is 0400 + 0200 + 0040, the 0640 in the expected message.
  put("open_mode", good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The three records above also name pair_0123 while lying elsewhere. Their own messages
  // therefore show that mode, trailing data and unknown members are checked before the ID is
  // compared.
  put("wrong_name", good);
  // The directory is real and private, so the link in place of pair.json is the only thing wrong
  // with the entry itself.
  fs::create_directories(state / "pairs" / "linked_1");
  fs::permissions(state / "pairs" / "linked_1", fs::perms::owner_all);
  fs::create_symlink(put("pair_0123", good), state / "pairs" / "linked_1" / "pair.json");
  // A whole pair directory that is a link to a good one.
  fs::create_directory_symlink(state / "pairs" / "pair_0123", state / "pairs" / "linked_dir");

  // Most reasons come back without a path. The linked directory's reason names it, so that text
  // has to be built from the temporary state path.
  struct Case {
    std::string pairID;
    std::string want;
  } cases[] = {
      {"extra_key", "json: unknown field \"note\""},
      {"two_values", "app: trailing private state data"},
      {"open_mode", "app: private file permissions are too broad: 0640"},
      {"wrong_name", "hub app: completed pair metadata binding is invalid"},
      {"linked_1", "app: expected a regular private file"},
      {"linked_dir", "app: " + (state / "pairs" / "linked_dir").string() + " is not a real directory"},
      {"../../etc", "hub app: completed pair metadata binding is invalid"},
  };
  for (const auto& c : cases) {
    auto r = readStoredPair(state.string(), c.pairID, kHubHash);
    ASSERT_FALSE(r) << c.pairID;
    EXPECT_EQ(r.error().Message(), c.want) << c.pairID;
  }
  // The name fits the ID pattern, so the lookup gets as far as the missing directory. Callers
  // recognise this case by its cause, not by its text.
  auto missing = readStoredPair(state.string(), "no_such_pair", kHubHash);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

TEST(SameFeatureSetTest, ComparesAsMultisets) {
  EXPECT_TRUE(sameFeatureSet({"udp_forward", "tcp_forward"}, {"tcp_forward", "udp_forward"}));
  // As plain sets these two would be equal; the repeated entry must make them differ.
  EXPECT_FALSE(sameFeatureSet({"tcp_forward", "tcp_forward"}, {"tcp_forward"}));
  EXPECT_FALSE(sameFeatureSet({"tcp_forward"}, {"udp_forward"}));
  EXPECT_TRUE(sameFeatureSet({}, {}));
}

}  // namespace
}  // namespace korvane::app::common
