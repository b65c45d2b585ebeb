/*
 * Exercises the token store against real files, locks and processes in a temporary directory made
 * anew for each test. The usual path is to register a bundle's token, compute the proof an edge
 * would send, consume or revoke with it, and then compare the returned message with the files left
 * in the token's shard. Expiry is reached by passing earlier or later times instead of waiting.
 * Several tests damage a record or note on disk between two calls, keeping the rest valid so that
 * one cause explains the refusal.
 */
#include "internal/pairing/token_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pairing/bundle_test_fixture.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::pairing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TestHub;
using testing::WholeNow;

// Tests compare this exact text, not just failure, because a wrong proof, an expired record and a
// spent token must look the same to the caller.
const std::string kUnusable = "pair token is invalid, expired, or already used";

// Holds one hub and one store per test. GoogleTest builds a new fixture for each test, so tokens
// and notes do not carry over between them.
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pairing-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The root does not exist yet, so every test that uses the fixture also passes through the
    // store's creation of a missing root.
    auto s = Store::NewStore(dir_ + "/pairing-tokens");
    ASSERT_TRUE(s) << s.error().Message();
    store_.emplace(std::move(*s));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Registers a plain token that expires five minutes after `now`. A `now` in the past gives a
  // record that is already expired: six minutes ago means it ran out one minute ago. The checks
  // are EXPECT and not ASSERT because ASSERT can't be used in a function that returns a value.
  CreatedBundle registered(std::chrono::system_clock::time_point now = WholeNow()) {
    auto b = hub_.Bundle("127.0.0.1:1", 5min, now);
    EXPECT_TRUE(b) << b.error().Message();
    auto r = store_->Register(now, b->Claims);
    EXPECT_TRUE(r) << r.error().Message();
    return *b;
  }

  // The secret proof the edge would send.
  static base::Sha256Digest proofFor(const BundleClaims& c, const ProofScope& scope, std::string_view edgeKeyHash,
                                     base::ByteView challenge) {
    // The key comes from the secret's text, and the proof covers scope, token ID, nonce, edge key
    // hash and challenge. Changing one of these on one side is how the tests below make a
    // well-formed proof that does not fit.
    auto key = SecretProofKey(c.Secret);
    return ScopedSecretProof(key, ScopedProofInput(scope, c.TokenID, c.Nonce, edgeKeyHash, challenge));
  }

  // Consumes with the claims' own token ID and nonce and the fixture's challenge. The default edge
  // key hash of 64 'e' characters must equal the one given to proofFor, or the proof fails.
  base::Result<Record> consume(const BundleClaims& c, base::ByteView proof,
                               std::chrono::system_clock::time_point now = WholeNow(),
                               std::string edgeKeyHash = std::string(64, 'e')) {
    return store_->ConsumeProof(base::Context::Background(), c.TokenID, c.Nonce, edgeKeyHash, challenge_, proof, now);
  }

  // Lists the token's shard directory, with the digest shortened to <d> so that expectations don't
  // depend on the random token ID. A file of another token in the same shard would keep its full
  // name and show up as a mismatch. A missing shard gives an empty list.
  std::vector<std::string> filesOf(const BundleClaims& c) {
    std::vector<std::string> out;
    fs::path shard = fs::path(store_->RecordPath(c.TokenID)).parent_path();
    if (!fs::exists(shard)) return out;
    for (const auto& e : fs::directory_iterator(shard)) {
      std::string name = e.path().filename().string();
      std::string digest = base::Sha256Hex(c.TokenID);
      if (name.starts_with(digest)) name = "<d>" + name.substr(digest.size());
      out.push_back(name);
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  TestHub hub_;
  // Optional because a Store has no default constructor; SetUp fills it from NewStore's result.
  std::optional<Store> store_;
  std::array<std::uint8_t, 32> challenge_{1, 2, 3};
};

TEST_F(TokenStoreTest, RegisterWritesAPrivateRecordWithoutTheSecret) {
  auto b = registered();
  std::string path = store_->RecordPath(b.Claims.TokenID);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content.find(b.Claims.Secret), std::string::npos);
  // The stored hash is the hex of the proof key derived from the secret, which is what the hub
  // needs to check a proof without keeping the secret.
  EXPECT_NE(content.find(base::EncodeHex(SecretProofKey(b.Claims.Secret))), std::string::npos);
  // A plain token has no scope fields, and those are left out when empty, so token_id comes first.
  // The closing brace in the next check pins attempts_left as the last member.
  EXPECT_TRUE(content.starts_with("{\"token_id\":"));
  EXPECT_NE(content.find("\"attempts_left\":5}"), std::string::npos);

  auto again = store_->Register(WholeNow(), b.Claims);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "pair token ID already exists");
  // The refused second registration must leave the first record usable.
  EXPECT_TRUE(store_->LookupByTokenID(b.Claims.TokenID, WholeNow()));
}

TEST_F(TokenStoreTest, LookupsAndTheirRefusals) {
  auto now = WholeNow();
  auto b = registered(now);
  auto r = store_->LookupByServerName(b.Claims.TLSServerName, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TokenID, b.Claims.TokenID);
  EXPECT_FALSE(r->SecretHash.empty());
  // expires_at equal to now is still live; a second later it is not.
  EXPECT_TRUE(store_->LookupByServerName(b.Claims.TLSServerName, now + 5min));
  EXPECT_EQ(store_->LookupByServerName(b.Claims.TLSServerName, now + 5min + 1s).error().Message(), kUnusable);
  EXPECT_EQ(store_->LookupByTokenID("short", now).error().Message(), "pair token ID is invalid");
  std::string upper = b.Claims.TLSServerName;
  // Upper-cases the first 65 characters, so the loop relies on the server name being at least that
  // long. The name must be refused and not folded to lower case.
  for (std::size_t i = 0; i < 65; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  for (const std::string& name : {upper, "x." + b.Claims.TLSServerName, std::string("a.b.example.invalid")}) {
    EXPECT_EQ(store_->LookupByServerName(name, now).error().Message(), "pair TLS server name is invalid") << name;
  }
}

TEST_F(TokenStoreTest, CorrectProofConsumesOnceAndLeavesNothing) {
  auto b = registered();
  auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
  auto r = consume(b.Claims, proof);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->SecretHash.empty());
  // The lock file outlives its token: it stays in the shard after the record has gone.
  EXPECT_EQ(r->TokenID, b.Claims.TokenID);
  // No record and no marker holding the proof key; only the note that it was spent.
  EXPECT_EQ(filesOf(b.Claims), (std::vector<std::string>{"<d>.json.lock", "<d>.json.spent"}));
  std::ifstream in(store_->RecordPath(b.Claims.TokenID) + ".spent");
  const std::string note((std::istreambuf_iterator<char>(in)), {});
  // In a plain token's note spent_at follows token_id directly, with no scope field between them.
  EXPECT_TRUE(note.starts_with("{\"token_id\":\"" + b.Claims.TokenID + "\",\"spent_at\":")) << note;
  EXPECT_EQ(note.find(base::EncodeHex(SecretProofKey(b.Claims.Secret))), std::string::npos);
  auto second = consume(b.Claims, proof);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), kUnusable);
}

TEST_F(TokenStoreTest, WrongProofsCostAttemptsUntilTheTokenIsGone) {
  auto now = WholeNow();
  auto b = hub_.Bundle("127.0.0.1:1", 5min, now);
  ASSERT_TRUE(b);
  // Set before registration, because the record takes its attempts from the claims. The count then
  // runs from 2 to 1 with the first wrong proof, and the second removes the record.
  b->Claims.MaxAttempts = 2;
  ASSERT_TRUE(store_->Register(now, b->Claims));
  std::array<std::uint8_t, 32> wrong{};
  auto r = consume(b->Claims, wrong);
  EXPECT_EQ(r.error().Message(), kUnusable);
  auto left = store_->LookupByTokenID(b->Claims.TokenID, now);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->AttemptsLeft, 1);
  EXPECT_EQ(filesOf(b->Claims), (std::vector<std::string>{"<d>.json", "<d>.json.lock"}));
  EXPECT_EQ(consume(b->Claims, wrong).error().Message(), kUnusable);
  // Exhaustion is not a consumption, so no .spent note is left, and even the correct proof is
  // refused afterwards.
  EXPECT_EQ(filesOf(b->Claims), std::vector<std::string>{"<d>.json.lock"});
  auto proof = proofFor(b->Claims, {}, std::string(64, 'e'), challenge_);
  EXPECT_EQ(consume(b->Claims, proof).error().Message(), kUnusable);
}

TEST_F(TokenStoreTest, ProofBindsNonceChallengeAndSecretText) {
  auto b = registered();
  auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
  // Another nonce.
  EXPECT_FALSE(store_->ConsumeProof(base::Context::Background(), b.Claims.TokenID, "other-nonce", std::string(64, 'e'),
                                    challenge_, proof, WholeNow()));
  // A re-encoded secret (padding added) keys another proof.
  BundleClaims padded = b.Claims;
  // Padding changes the secret's text, and the key is made from that text, so the proof differs
  // even though the claims are otherwise equal.
  padded.Secret += "=";
  EXPECT_FALSE(consume(b.Claims, proofFor(padded, {}, std::string(64, 'e'), challenge_)));
  auto left = store_->LookupByTokenID(b.Claims.TokenID, WholeNow());
  ASSERT_TRUE(left);
  // Five attempts less one for the wrong nonce and one for the padded secret leave three. A nonce
  // mismatch therefore costs an attempt just as a wrong proof does.
  EXPECT_EQ(left->AttemptsLeft, 3);
  EXPECT_TRUE(consume(b.Claims, proof));
}

TEST_F(TokenStoreTest, ExpiredRecordIsRemovedByConsumption) {
  auto now = WholeNow();
  auto b = registered(now);
  auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
  EXPECT_EQ(consume(b.Claims, proof, now + 5min + 1s).error().Message(), kUnusable);
  // An expired token is removed without a .spent note, since nobody consumed it, although the
  // proof was correct.
  EXPECT_EQ(filesOf(b.Claims), std::vector<std::string>{"<d>.json.lock"});
}

TEST_F(TokenStoreTest, RecoveryRecordNeedsItsEdgeKey) {
  auto edge = testing::NewIdentity();
  auto rb = hub_.Recovery("pair-00000001", edge.PublicHash());
  ASSERT_TRUE(rb) << rb.error().Message();
  ASSERT_TRUE(store_->RegisterRecovery(WholeNow(), rb->Claims));
  auto rec = store_->LookupByTokenID(rb->Claims.Pair.TokenID, WholeNow());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Purpose, "recover_existing_pair");
  EXPECT_TRUE(rec->ValidPurpose());
  ProofScope scope = rec->Scope();
  std::string otherHash(64, 'f');
  // Correct proof, but for another edge key: refused, one attempt spent.
  auto wrongEdge = proofFor(rb->Claims.Pair, scope, otherHash, challenge_);
  // The proof is consistent with the edge key hash sent along with it, so what refuses it is the
  // hash expected by the record.
  EXPECT_EQ(consume(rb->Claims.Pair, wrongEdge, WholeNow(), otherHash).error().Message(), kUnusable);
  EXPECT_EQ(store_->LookupByTokenID(rb->Claims.Pair.TokenID, WholeNow())->AttemptsLeft, 4);
  // A plain-scope proof does not fit a recovery record.
  auto plain = proofFor(rb->Claims.Pair, {}, edge.PublicHash(), challenge_);
  EXPECT_FALSE(consume(rb->Claims.Pair, plain, WholeNow(), edge.PublicHash()));
  // Only the record's scope together with the expected edge key hash passes, and the earlier
  // refusals have not used up the token.
  auto right = proofFor(rb->Claims.Pair, scope, edge.PublicHash(), challenge_);
  EXPECT_TRUE(consume(rb->Claims.Pair, right, WholeNow(), edge.PublicHash()));
}

// Walks one record through partial and full scopes: a pair ID alone, then with a purpose, then
// with a key hash, which is the first complete recovery scope. Upper-case hex and an unknown
// purpose are refused even when all three fields are set.
TEST_F(TokenStoreTest, ValidPurposeTable) {
  Record r;
  EXPECT_TRUE(r.ValidPurpose());
  r.ExistingPairID = "pair-00000001";
  EXPECT_FALSE(r.ValidPurpose());
  r.Purpose = "recover_existing_pair";
  EXPECT_FALSE(r.ValidPurpose());
  r.ExpectedEdgeKeyHash = std::string(64, 'a');
  EXPECT_TRUE(r.ValidPurpose());
  r.ExpectedEdgeKeyHash = std::string(64, 'A');
  EXPECT_FALSE(r.ValidPurpose());
  r.ExpectedEdgeKeyHash = std::string(64, 'a');
  r.Purpose = "other";
  EXPECT_FALSE(r.ValidPurpose());
}

// A record that is no JSON, or names a member twice (the store never writes
// one: which of the two would count is anybody's guess), is corrupt.
TEST_F(TokenStoreTest, CorruptRecordIsLeftAndReported) {
  for (const bool repeated : {false, true}) {
    auto b = registered();
    std::string path = store_->RecordPath(b.Claims.TokenID);
    std::string text = "{not json";
    if (repeated) {
      std::ifstream in(path);
      text.assign(std::istreambuf_iterator<char>(in), {});
      // The duplicate member goes in just before the closing brace, so the record must end with it
      // and not with a newline.
      ASSERT_EQ(text.back(), '}');
      text.insert(text.size() - 1, R"(,"attempts_left":5)");
    }
    { std::ofstream(path, std::ios::trunc) << text; }
    auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
    // Rewriting the existing file keeps its 0600 mode, so the content is what gets refused here
    // and not the permissions. Corruption has a message of its own, unlike the other unusable
    // states.
    EXPECT_EQ(consume(b.Claims, proof).error().Message(), "pair token state is corrupt") << text;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(store_->Revoke(base::Context::Background(), b.Claims.TokenID).error().Message(),
              "pair token state is corrupt");
    // An hour later the token would long have expired, but its expiry can't be read from a corrupt
    // record. Cleanup succeeds and leaves the file.
    EXPECT_TRUE(store_->Cleanup(WholeNow() + 1h));
    EXPECT_TRUE(fs::exists(path));
  }
}

// Records are read bounded, without following links, and only when private:
// a planted link, a group-readable or an oversized record is never used.
TEST_F(TokenStoreTest, RecordsAreReadOnlyWhenPrivateAndBounded) {
  auto b = registered();
  std::string path = store_->RecordPath(b.Claims.TokenID);
  auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
  std::string content;
  {
    std::ifstream in(path);
    content.assign((std::istreambuf_iterator<char>(in)), {});
  }

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Consumption hides the reason behind the common message, while revocation, which the next
  // checks cover, names the file problem.
  EXPECT_EQ(consume(b.Claims, proof).error().Message(), kUnusable);
  EXPECT_FALSE(store_->LookupByTokenID(b.Claims.TokenID, WholeNow()));
  EXPECT_EQ(store_->Revoke(base::Context::Background(), b.Claims.TokenID).error().Message(),
            "pair token state is not a private owned regular file");
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  std::string target = dir_ + "/elsewhere.json";
  // The link's target is the intact record with mode 0600, so it is the link itself that gets
  // refused.
  fs::rename(path, target);
  fs::create_symlink(target, path);
  EXPECT_EQ(consume(b.Claims, proof).error().Message(), kUnusable);
  EXPECT_FALSE(store_->LookupByTokenID(b.Claims.TokenID, WholeNow()));
  fs::remove(path);

  {
    std::ofstream out(path, std::ios::trunc);
    // The added 70000 spaces exceed the limit of 65536 bytes. Trailing spaces are valid JSON, so a
    // reader without the bound would accept this record.
    out << content << std::string(70000, ' ');
  }
  // The file was created anew with the umask's mode. Without this call it could be refused for its
  // permissions and the size would go untested.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(consume(b.Claims, proof).error().Message(), kUnusable);
  EXPECT_TRUE(store_->Cleanup(WholeNow() + 1h));
  EXPECT_TRUE(fs::exists(path));  // not read, so not judged expired
}

TEST_F(TokenStoreTest, RevokeTable) {
  auto b = registered();
  std::string path = store_->RecordPath(b.Claims.TokenID);
  EXPECT_EQ(store_->Revoke(base::Context::Background(), "bad id").error().Message(), "pair token ID is invalid");
  // Revoking a well-formed ID that was never registered succeeds.
  EXPECT_TRUE(store_->Revoke(base::Context::Background(), "absent-token-id"));
  std::string link = dir_ + "/second-link";
  // A second hard link raises the record's link count to 2. Removing one name would leave the
  // proof key readable under the other, so revocation refuses until the extra link is gone.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(store_->Revoke(base::Context::Background(), b.Claims.TokenID).error().Message(),
            "pair token state is not a private owned regular file");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_TRUE(store_->Revoke(base::Context::Background(), b.Claims.TokenID));
  EXPECT_FALSE(fs::exists(path));
}

// What a revocation found is told apart: a registered token it removed, no
// token at all, and one a consumption spent before it (when, and the pair
// named for it), for 30 days past the bundle's expiry.
TEST_F(TokenStoreTest, RevocationTellsRemovedAbsentAndSpentApart) {
  using Outcome = Revocation::Outcome;
  const auto ctx = base::Context::Background();
  const auto now = WholeNow();
  auto unspent = registered(now);
  auto r = store_->Revoke(ctx, unspent.Claims.TokenID);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Found, Outcome::Removed);
  // A revocation leaves no note of its own, so asking again finds the token absent and not spent.
  EXPECT_EQ(store_->Revoke(ctx, unspent.Claims.TokenID)->Found, Outcome::Absent);

  auto spent = registered(now);
  auto consumed = consume(spent.Claims, proofFor(spent.Claims, {}, std::string(64, 'e'), challenge_), now);
  ASSERT_TRUE(consumed) << consumed.error().Message();
  r = store_->Revoke(ctx, spent.Claims.TokenID);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Found, Outcome::Spent);
  // The time is the one passed to the consumption. The pair ID stays empty until NoteSpentPair
  // fills it in.
  EXPECT_EQ(r->Spent.SpentAt, UnixSeconds(now));
  EXPECT_EQ(r->Spent.PairID, "");
  EXPECT_EQ(r->Spent.Purpose, "");
  EXPECT_EQ(r->Spent.Note, store_->RecordPath(spent.Claims.TokenID) + ".spent");
  EXPECT_EQ(r->Spent.NoteProblem, "");
  ASSERT_TRUE(store_->NoteSpentPair(*consumed, "pair-made-with-it", now));
  EXPECT_EQ(store_->Revoke(ctx, spent.Claims.TokenID)->Spent.PairID, "pair-made-with-it");

  // The note is kept through the last second of the 30 days and removed one second later. After
  // that the store can't tell the spent token from one that never existed.
  const auto kept = now + 5min + 24h * 30;  // the bundle expired at now + 5min
  ASSERT_TRUE(store_->Cleanup(kept));
  EXPECT_EQ(store_->Revoke(ctx, spent.Claims.TokenID)->Found, Outcome::Spent);
  ASSERT_TRUE(store_->Cleanup(kept + 1s));
  EXPECT_EQ(store_->Revoke(ctx, spent.Claims.TokenID)->Found, Outcome::Absent);
}

// A spent token's note that cannot be read says only that the token was
// spent, and why the note cannot be read: never that no pair was made with
// it. Naming the pair writes a note anew where the consumption kept none,
// and never over one it cannot read.
TEST_F(TokenStoreTest, AnUnreadableSpentNoteIsToldAsSuch) {
  const auto ctx = base::Context::Background();
  const auto now = WholeNow();
  // Each case damages a valid note in one way. An ASSERT inside a damage function ends that
  // function only, so the loop goes on after it fails.
  struct Case {
    std::string name;
    std::function<void(const std::string& note)> damage;
    std::string problem;  // empty: the read error of the content
  } cases[] = {
      {"cut short", [](const std::string& n) { fs::resize_file(n, 10); }, ""},
      {"a member twice",
       [](const std::string& n) {
         std::string text;
         std::getline(std::ifstream(n), text);
         // Drops the closing brace and appends a second spent_at, which leaves well-formed JSON
         // with a repeated member.
         std::ofstream(n, std::ios::trunc) << text.substr(0, text.size() - 1) << R"(,"spent_at":1})";
       },
       ""},
      {"a link",
       [](const std::string& n) {
         fs::rename(n, n + ".real");
         fs::create_symlink(n + ".real", n);
       },
       "it is a symbolic link"},
      {"a named pipe",
       [](const std::string& n) {
         fs::remove(n);
         // Opening a pipe for reading normally blocks until a writer appears, so code that opened
         // the note before checking its type could hang here.
         ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0);
       },
       "it is a named pipe"},
      {"open to others", [](const std::string& n) { ::chmod(n.c_str(), 0644); },
       "it is open to others (mode 0644, not 0600)"},
      {"another user's",
       [](const std::string& n) { ASSERT_EQ(::chown(n.c_str(), 65534, 65534), 0); },
       "it belongs to uid 65534, not to the user the hub runs as (uid " + std::to_string(::geteuid()) + ")"},
      {"a second name", [](const std::string& n) { ASSERT_EQ(::link(n.c_str(), (n + ".2").c_str()), 0); },
       "it has 2 names (hard links), not one"},
      {"another token's",
       [this, now](const std::string& n) {
         auto other = registered(now);
         ASSERT_TRUE(consume(other.Claims, proofFor(other.Claims, {}, std::string(64, 'e'), challenge_), now));
         // The copied note is well-formed and readable; just the token ID inside it differs from
         // the one its path stands for.
         fs::copy_file(store_->RecordPath(other.Claims.TokenID) + ".spent", n,
                       fs::copy_options::overwrite_existing);
       },
       "it is the note of another token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so the case is skipped for other users.
    if (c.name == "another user's" && ::geteuid() != 0) continue;
    auto b = registered(now);
    auto consumed = consume(b.Claims, proofFor(b.Claims, {}, std::string(64, 'e'), challenge_), now);
    ASSERT_TRUE(consumed) << consumed.error().Message();
    const std::string note = store_->RecordPath(b.Claims.TokenID) + ".spent";
    // The pair is named before the damage, so the empty PairID and zero SpentAt checked below show
    // that nothing is reported from a note that failed its checks.
    ASSERT_TRUE(store_->NoteSpentPair(*consumed, "pair-made-with-it", now));
    c.damage(note);
    auto r = store_->Revoke(ctx, b.Claims.TokenID);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Found, Revocation::Outcome::Spent);
    EXPECT_EQ(r->Spent.Note, note);
    EXPECT_NE(r->Spent.NoteProblem, "");
    if (!c.problem.empty()) {
      EXPECT_EQ(r->Spent.NoteProblem, c.problem);
    }
    EXPECT_EQ(r->Spent.PairID, "");
    EXPECT_EQ(r->Spent.SpentAt, 0);
    // Writing over the unreadable note would destroy what it may still tell the operator, so
    // naming another pair must fail.
    EXPECT_FALSE(store_->NoteSpentPair(*consumed, "another-pair", now));
  }

  // The consumption kept no note: naming the pair writes one.
  auto b = registered(now);
  auto consumed = consume(b.Claims, proofFor(b.Claims, {}, std::string(64, 'e'), challenge_), now);
  ASSERT_TRUE(consumed);
  fs::remove(store_->RecordPath(b.Claims.TokenID) + ".spent");
  ASSERT_TRUE(store_->NoteSpentPair(*consumed, "pair-made-with-it", now + 3s));
  auto r = store_->Revoke(ctx, b.Claims.TokenID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Found, Revocation::Outcome::Spent);
  EXPECT_EQ(r->Spent.PairID, "pair-made-with-it");
  // The consumption's own time went with the removed note, so the new one carries the time passed
  // to NoteSpentPair, three seconds later.
  EXPECT_EQ(r->Spent.SpentAt, UnixSeconds(now + 3s));
  EXPECT_EQ(r->Spent.NoteProblem, "");
}

TEST_F(TokenStoreTest, LockIsRetriedUntilTheContextEnds) {
  auto b = registered();
  // Takes the same lock file the store uses for this token, from within the same process, so the
  // consumption below finds it busy.
  auto held = transactionlock::Acquire(store_->RecordPath(b.Claims.TokenID) + ".lock");
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();  // before the deadline is set
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120ms);
  auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
  auto r = store_->ConsumeProof(ctx, b.Claims.TokenID, b.Claims.Nonce, std::string(64, 'e'), challenge_, proof,
                                WholeNow());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pair token lock: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  // The bound is a little under the 120 ms timeout. It shows that the consumer kept trying, every
  // 25 ms, and did not give up at the first busy answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Released: the waiting consumer gets it within a tick.
  std::thread releaser([&] {
    std::this_thread::sleep_for(60ms);
    held->Release();
  });
  // The same proof still works, so the timed-out call neither spent the token nor damaged it. The
  // thread uses `held` by reference and must be joined before this test returns.
  auto ok = store_->ConsumeProof(base::Context::Background(), b.Claims.TokenID, b.Claims.Nonce, std::string(64, 'e'),
                                 challenge_, proof, WholeNow());
  releaser.join();
  EXPECT_TRUE(ok) << ok.error().Message();
}

// Cleanup removes expired records and, since an interrupted consumption
// leaves the proof key of a spent token in its marker, every marker too.
TEST_F(TokenStoreTest, CleanupSweepsExpiredRecordsAndConsumptionMarkers) {
  auto now = WholeNow();
  auto live = registered(now);
  auto expired = registered(now - 6min);
  std::string expiredPath = store_->RecordPath(expired.Claims.TokenID);
  std::string livePath = store_->RecordPath(live.Claims.TokenID);
  std::string marker = dir_ + "/pairing-tokens/ab/" + std::string(64, 'a') + ".json.used";
  fs::create_directories(fs::path(marker).parent_path());
  // The marker is a copy of a live record, so its expiry can't be the reason it goes. Its digest
  // also belongs to no registered token.
  fs::copy_file(livePath, marker);
  std::string temp = fs::path(livePath).parent_path().string() + "/.pair-record-1234";
  { std::ofstream(temp) << "{}"; }
  std::string lock = livePath + ".lock";
  { std::ofstream(lock) << ""; }

  ASSERT_TRUE(store_->Cleanup(now));
  EXPECT_FALSE(fs::exists(expiredPath));
  EXPECT_TRUE(fs::exists(livePath));
  EXPECT_FALSE(fs::exists(marker));
  // A staged file written just now stays, since its writer could still be at work; the lock file
  // of a live token stays too.
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(TokenStoreTest, NewStoreRefusals) {
  EXPECT_EQ(Store::NewStore("").error().Message(), "pair store root is required");
  // Directories can't be made under /proc even by root, so this fails whichever user runs the
  // tests.
  auto s = Store::NewStore("/proc/no-such/pairing-tokens");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create pair store: ")) << s.error().Message();
}

// The store's root is checked, never re-moded: as root, chmod through a root
// that is a link would have made the link's target 0700, and records would
// have been written into it.
TEST_F(TokenStoreTest, NewStoreLeavesALinkedOrOpenRootAsItIs) {
  const fs::path target = fs::path(dir_) / "elsewhere";
  fs::create_directory(target);
  // This adds up to mode 0755, which the checks below expect to find unchanged.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path linked = fs::path(dir_) / "linked-tokens";
  fs::create_directory_symlink(target, linked);
  auto s = Store::NewStore(linked.string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create pair store: ")) << s.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A real directory with group or other bits is refused the same way.
  s = Store::NewStore(target.string());
  ASSERT_FALSE(s);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A refused root must not have gained any entry either.
  EXPECT_TRUE(fs::is_empty(target));
}

// Two processes race for one token: exactly one wins, and the loser finds it gone.
TEST_F(TokenStoreTest, TwoProcessesRaceForOneToken) {
  auto b = registered();
  auto proof = proofFor(b.Claims, {}, std::string(64, 'e'), challenge_);
  // The pipe is a starting gate: each child blocks on reading one byte, and the parent writes two
  // bytes once both have been forked, so they start close together.
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char go;
      (void)::read(pipeFd[0], &go, 1);
      auto r = store_->ConsumeProof(base::Context::Background(), b.Claims.TokenID, b.Claims.Nonce,
                                    std::string(64, 'e'), challenge_, proof, WholeNow());
      // Exit code 0 is a win, 1 the expected refusal, and 2 any other error, which counts as
      // neither and fails the test. The child leaves through _exit so that it doesn't run the
      // fixture's TearDown and delete the directory under its sibling.
      int code = r ? 0 : (r.error().Message() == kUnusable ? 1 : 2);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ASSERT_EQ(::write(pipeFd[1], "gg", 2), 2);
  ::close(pipeFd[0]);
  ::close(pipeFd[1]);
  int wins = 0, losses = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to count, so it fails the test here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++wins;
    if (WEXITSTATUS(status) == 1) ++losses;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(losses, 1);
  // The loser must leave no trace: one note and the lock file remain, with no record or marker.
  EXPECT_EQ(filesOf(b.Claims), (std::vector<std::string>{"<d>.json.lock", "<d>.json.spent"}));
}

}  // namespace
}  // namespace korvane::pairing
