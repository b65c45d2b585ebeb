/*
 * Exercises the network journal through its files and its exact error texts: the bytes on disk,
 * what reading refuses, how a legacy record is migrated, what validation rejects and who may own
 * the files. Tests that need a record start from one entry that validates and then spoil a single
 * thing, so an expected error has one cause. Damaged files are planted directly, because the
 * writer would not produce them. Reading and validating are separate steps: several records are
 * read without error and only then refused by validation.
 */
#include "internal/firewall/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/firewall/fake_runner_for_test.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/transaction.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;


// The default is a valid unfinished transaction: three operations confirmed, none pending, and a
// deadline two minutes after the fixed time. The boot ID and uptime must both be set, since a
// schema-2 entry lacking either one fails validation.
JournalEntry entry(std::string state = "applying", std::int64_t applied = 3, std::int64_t pending = 0) {
  JournalEntry e;
  e.Schema = 2;
  e.Plan = testing::fullPortPlan(kFixedNow);
  e.State = std::move(state);
  e.Applied = applied;
  e.Pending = pending;
  e.RollbackAt = kFixedNow + 2min;
  e.RollbackBootID = "01234567-89ab-cdef-0123-456789abcdef";
  e.RollbackUptimeNanos = 1000;
  e.UpdatedAt = kFixedNow;
  return e;
}


// A file that cannot be opened reads as an empty string, so comparisons against earlier contents
// need that earlier write to have been asserted.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unlinking first gives a fresh file instead of writing through whatever an earlier step left at
// the path, such as a symbolic link.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  ::unlink(path.c_str());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its mode is set. The explicit chmod makes the mode independent of the umask.
  std::ofstream(path) << bytes;
  ::chmod(path.c_str(), mode);
}

// A plan whose nft program is the older one-line "create table ... {" form.
Plan legacyPlan() {
  // Dropping the first line and putting "create " before the second turns "create table inet T"
  // plus "table inet T {" into the single line "create table inet T {". The Apply command and the
  // Checks command both carry the program, so both are rewritten.
  Plan plan = testing::fullPortPlan(kFixedNow);
  for (auto* c : {&plan.Operations[2].Apply[0], &plan.Operations[2].Checks[1]}) {
    c->Stdin = "create " + c->Stdin.substr(c->Stdin.find('\n') + 1);
  }
  // The hash must follow the edit, because validation refuses a plan whose stored hash does not
  // match its contents.
  plan.Hash = planHash(plan);
  return plan;
}

// The "net" directory does not exist beforehand, so this also shows that writing creates it with
// mode 0700. Encoding the entry that was read must give the same bytes again, which catches a
// member lost or changed on the way through.
TEST(Journal, WriteReadRoundTripAndForm) {
  testutil::ScratchDir dir;
  const std::string path = dir / "net/hub-main.json";
  const JournalEntry e = entry();
  ASSERT_EQ(errorOf(writeJournalEntry(path, e)), "");
  const std::string bytes = slurp(path);
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema\": 2,\n  \"plan\": {\n    \"schema_version\": 1,\n")) << bytes.substr(0, 200);
  EXPECT_NE(bytes.find("\n  \"applied_operations\": 3,\n  \"rollback_at\": \"2026-01-01T00:02:00Z\",\n"), std::string::npos);
  // A zero pending operation and a false legacy marker are left out of the JSON rather than
  // written as zero values.
  EXPECT_EQ(bytes.find("pending_operation"), std::string::npos);
  EXPECT_EQ(bytes.find("legacy_plan"), std::string::npos);
  EXPECT_EQ(bytes.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "net").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto read = readJournal(path);
  // Two things are checked here: that the read succeeded, and that it found a journal. An absent
  // file is a success holding nullopt.
  ASSERT_TRUE(read && *read) << errorOf(read);
  EXPECT_EQ((*read)->Plan, e.Plan);
  EXPECT_EQ((*read)->UpdatedAt, e.UpdatedAt);
  EXPECT_EQ(errorOf(validateJournal(**read)), "");
  EXPECT_EQ(EncodeJournalEntry(**read), bytes);
  // No temporary file is left beside it.
  EXPECT_EQ(testutil::Shell("ls -A " + dir / "net").out, "hub-main.json\n");
}

// The file is planted afresh for each case. Faults of the file itself (mode, size, link) share one
// message, while faults of the JSON text are told apart as trailing data or malformed.
TEST(Journal, ReadRefusals) {
  testutil::ScratchDir dir;
  const std::string path = dir / "j.json";
  const std::string good = EncodeJournalEntry(entry());
  EXPECT_FALSE(*readJournal(path));  // absent: no journal, no error
  const std::string notPrivate = "network journal is not a private bounded regular file";
  put(path, good, 0640);
  EXPECT_EQ(errorOf(readJournal(path)), notPrivate);
  // An empty file is refused as a file fault, before its text could count as malformed JSON.
  put(path, "", 0600);
  EXPECT_EQ(errorOf(readJournal(path)), notPrivate);
  put(dir / "target.json", good);
  ::unlink(path.c_str());
  // The target is a valid private journal, so the refusal can only come from the link.
  ASSERT_EQ(::symlink((dir / "target.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(errorOf(readJournal(path)), notPrivate);
  ::unlink(path.c_str());
  // 2097152 bytes are read; one more is refused.
  std::string padded = good + std::string(2097152 - good.size(), ' ');
  // Spaces after the document are allowed, so padding tests the size bound without touching the
  // JSON: exactly 2097152 bytes pass, and the one extra space below fails.
  put(path, padded);
  EXPECT_EQ(errorOf(readJournal(path)), "");
  put(path, padded + " ");
  EXPECT_EQ(errorOf(readJournal(path)), notPrivate);
  put(path, good + "\n  ");
  EXPECT_EQ(errorOf(readJournal(path)), "");
  put(path, good + "{}");
  EXPECT_EQ(errorOf(readJournal(path)), "network journal has trailing data");
  put(path, good + "x");
  EXPECT_EQ(errorOf(readJournal(path)), "network journal has trailing data");
  std::string misspelled = good;
  // Both quoted names are 20 characters long. The plural "pending_operations" is not a journal
  // member (the real one is "pending_operation"), so an unknown member makes the document
  // malformed instead of being ignored.
  misspelled.replace(misspelled.find("\"applied_operations\""), 20, "\"pending_operations\"");
  put(path, misspelled);
  EXPECT_EQ(errorOf(readJournal(path)), "network journal is malformed");
}

TEST(Journal, OversizedEntryIsNotWritten) {
  testutil::ScratchDir dir;
  const std::string path = dir / "j.json";
  ASSERT_EQ(errorOf(writeJournalEntry(path, entry())), "");
  const std::string before = slurp(path);
  JournalEntry big = entry();
  // The description alone is 2848 bytes over the 2097152-byte bound, whatever the rest of the
  // entry adds.
  big.Plan.Operations[0].Description = std::string(2100000, 'x');
  const std::string message = errorOf(writeJournalEntry(path, big));
  EXPECT_TRUE(message.starts_with("network journal entry of ")) << message;
  EXPECT_NE(message.find("exceeds the 2097152-byte bound its readers accept"), std::string::npos);
  // The refusal must leave the previous journal byte for byte as it was, with no temporary file
  // beside it.
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(testutil::Shell("ls -A " + dir.path()).out, "j.json\n");
}

// The legacy files are made by encoding a current entry and editing its schema member, because the
// writer emits schema 2. The cases cover an unfinished legacy record, a committed one, a legacy
// schema without a legacy program, and the reverse.
TEST(Journal, LegacyMigration) {
  testutil::ScratchDir dir;
  const std::string path = dir / "j.json";
  JournalEntry old = entry("applying", 2);
  old.Plan = legacyPlan();
  old.RollbackBootID.clear();
  old.RollbackUptimeNanos = 0;
  old.RollbackAt = Time{};
  std::string bytes = EncodeJournalEntry(old);
  bytes.replace(bytes.find("\"schema\": 2,"), 12, "\"schema\": 0,");
  put(path, bytes);
  auto read = readJournal(path);
  ASSERT_TRUE(read && *read) << errorOf(read);
  const JournalEntry& e = **read;
  EXPECT_EQ(e.Schema, 2);
  // A legacy count of 2 in an unfinished transaction is read as one confirmed operation with the
  // second started but unconfirmed: Applied 1, Pending 2.
  EXPECT_EQ(e.Applied, 1);
  EXPECT_EQ(e.Pending, 2);
  EXPECT_TRUE(e.LegacyPlan);
  EXPECT_TRUE(e.legacyUntrustedClock);
  // The entry was stored with no deadline, and the migrated one takes the plan's expiry.
  EXPECT_EQ(e.RollbackAt, e.Plan.ExpiresAt);
  EXPECT_EQ(errorOf(validateJournal(e)), "");

  old.State = "committed";
  old.Applied = 3;
  bytes = EncodeJournalEntry(old);
  // The 15 characters are the member, its comma, the newline and the next line's indent. An absent
  // schema reads as 0, so this file is legacy just like one that says 0.
  bytes.erase(bytes.find("\"schema\": 2,\n  "), 15);
  put(path, bytes);
  auto committed = readJournal(path);
  ASSERT_TRUE(committed && *committed) << errorOf(committed);
  // A committed legacy record keeps its full count: nothing is turned into a pending operation and
  // its clock is not marked untrusted.
  EXPECT_EQ((*committed)->Applied, 3);
  EXPECT_FALSE((*committed)->legacyUntrustedClock);

  // Without a legacy program the migrated marker is refused.
  JournalEntry current = entry("committed");
  bytes = EncodeJournalEntry(current);
  bytes.replace(bytes.find("\"schema\": 2,"), 12, "\"schema\": 0,");
  put(path, bytes);
  // Reading succeeds, since it does not validate; the mismatch between marker and program appears
  // only in validateJournal.
  auto refused = readJournal(path);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(errorOf(validateJournal(**refused)), "network journal legacy marker has no exact legacy nftables plan");

  // A schema-2 journal holding the older exclusive program is marked legacy on reading.
  JournalEntry marked = entry("committed");
  marked.Plan = legacyPlan();
  put(path, EncodeJournalEntry(marked));
  auto read2 = readJournal(path);
  ASSERT_TRUE(read2 && *read2);
  EXPECT_TRUE((*read2)->LegacyPlan);
}

TEST(Journal, Validation) {
  // Each case gets its own copy of the valid entry, so mutations do not add up. The first call
  // changes nothing and proves that the starting point is accepted.
  auto with = [](auto mutate) {
    JournalEntry e = entry();
    mutate(e);
    return errorOf(validateJournal(e));
  };
  const std::string metadata = "network journal metadata is invalid";
  EXPECT_EQ(with([](JournalEntry&) {}), "");
  EXPECT_EQ(with([](JournalEntry& e) { e.RollbackUptimeNanos = 0; }), metadata);
  EXPECT_EQ(with([](JournalEntry& e) { e.RollbackBootID.clear(); }), metadata);
  // The boot ID must be lower case; "89AB" is enough to refuse it.
  EXPECT_EQ(with([](JournalEntry& e) { e.RollbackBootID = "01234567-89AB-cdef-0123-456789abcdef"; }), metadata);
  // With one operation confirmed, the next to start is operation 2, so a pending 3 would skip one.
  EXPECT_EQ(with([](JournalEntry& e) {
              e.Applied = 1;
              e.Pending = 3;
            }),
            metadata);
  // One nanosecond more than an hour past the plan's expiry is refused as a rollback deadline.
  EXPECT_EQ(with([](JournalEntry& e) { e.RollbackAt = e.Plan.ExpiresAt + 1h + 1ns; }), metadata);
  // The last writer's clock may have been stepped back since the plan was made.
  EXPECT_EQ(with([](JournalEntry& e) { e.UpdatedAt = e.Plan.CreatedAt - 3min; }), "");
  EXPECT_EQ(with([](JournalEntry& e) { e.State = "dancing"; }), "");  // each reader refuses unknown words
  EXPECT_EQ(with([](JournalEntry& e) {
              e.State = "armed";
              e.Applied = 1;
            }),
            "network armed journal has applied operations");
  // The plan has at least three operations, so two confirmed cannot be a complete commit.
  EXPECT_EQ(with([](JournalEntry& e) {
              e.State = "committed";
              e.Applied = 2;
            }),
            "network committed journal is not fully applied");
  // The plan is changed without rehashing, so the stored hash no longer fits.
  EXPECT_EQ(with([](JournalEntry& e) { e.Plan.Operations[0].Description += "!"; }),
            "network journal plan is invalid: network plan hash does not match");
  // An expired plan is still valid: it is judged at its creation time.
  EXPECT_EQ(with([](JournalEntry& e) { e.UpdatedAt = e.Plan.ExpiresAt + 30min; }), "");
}

// The journal directory is reached by descriptor without following a link,
// and neither it nor a journal file may belong to another user: whoever can
// write an ancestor must not be able to redirect root's journal, or hand it
// one of their own.
TEST(Journal, LinkedOrForeignDirectoryAndForeignFileAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  testutil::ScratchDir dir;
  const std::string real = dir / "real";
  const std::string journal = real + "/hub-main.json";
  ASSERT_EQ(errorOf(writeJournalEntry(journal, entry())), "");
  // The link replaces the directory, not the journal file, so the refusal concerns the path
  // leading to the file.
  ASSERT_EQ(::symlink(real.c_str(), (dir / "linked").c_str()), 0);
  const std::string linked = dir / "linked/hub-main.json";
  const std::string notDirectory = "transaction directory path contains a non-directory";
  EXPECT_EQ(errorOf(readJournal(linked)), notDirectory);
  EXPECT_EQ(errorOf(writeJournalEntry(linked, entry("committed"))), notDirectory);
  EXPECT_EQ(errorOf(removeJournalDurably(linked)), notDirectory);
  // Read through the real path, the record is still there and still "applying": neither the
  // refused write nor the refused removal acted through the link.
  EXPECT_EQ((*readJournal(journal))->State, "applying");

  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  const std::string foreignDirectory = "transaction directory is not owned by the service account";
  EXPECT_EQ(errorOf(readJournal(journal)), foreignDirectory);
  EXPECT_EQ(errorOf(writeJournalEntry(journal, entry("committed"))), foreignDirectory);
  EXPECT_EQ(errorOf(removeJournalDurably(journal)), foreignDirectory);
  // Ownership goes back to root so that the next refusal can only come from the file's owner.
  ASSERT_EQ(::chown(real.c_str(), 0, 0), 0);

  ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
  auto foreign = readJournal(journal);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "network journal is not a private bounded regular file: " + journal +
                                           " is owned by uid 65534, not by the effective uid 0");
  // The restoration journal's reader applies the same ownership check but reports it under its own
  // name.
  EXPECT_TRUE(errorOf(readRestorationEntry(journal))
                  .starts_with("network restoration journal is not a private bounded regular file: "));
}

TEST(Journal, RemovalAndLockPath) {
  testutil::ScratchDir dir;
  // Removing a journal that does not exist succeeds, so a removal can be repeated.
  EXPECT_EQ(errorOf(removeJournalDurably(dir / "absent.json")), "");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_EQ(errorOf(removeJournalDurably(dir / "sub")), "network journal removal target is not a regular file");
  testing::FakeKernel kernel;
  testing::BlindRunner runner(kernel);
  // The runner decides the rule: with this one the lock sits beside whatever journal path is
  // given, while ExecRunner ties it to the production directory and uses another file name.
  EXPECT_EQ(networkMutationLockPath(runner, "/anywhere/deep/x.json").value_or(""), "/anywhere/deep/.network-mutation.lock");
  ExecRunner production;
  // The doubled slash still counts as directly inside the directory; the subdirectory below does
  // not.
  EXPECT_EQ(networkMutationLockPath(production, "/var/lib/korvane/network//hub.json").value_or(""),
            "/var/lib/korvane/network/.mutation.lock");
  EXPECT_EQ(errorOf(networkMutationLockPath(production, "/var/lib/korvane/network/sub/hub.json")),
            "production network journal must be directly inside /var/lib/korvane/network");
}

}  // namespace
}  // namespace korvane::firewall
