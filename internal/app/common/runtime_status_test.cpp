/*
 * Exercises the status file from both ends: records are written through the real writer or placed
 * as raw text, then read, printed or refused. Each fixture test works on its own copy of a hub
 * node, so damaging its files or permissions does not reach other tests. Tests of a live or dead
 * run differ only in whether they hold the serve lock while reading. Most refusal tests start from
 * a valid record and spoil one thing, so the expected message names that one cause.
 */
#include "internal/app/common/runtime_status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/json.hpp"

namespace korvane::app::common {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::testing::PairedNodes;

// The configuration goes through the same loader that the status command uses, so the path it
// prints from and the record used for direct reads describe one node.
class RuntimeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes = PairedNodes::Get().Fresh();
    path = nodes->hub.WriteConfig({});
    auto loaded = LoadRoleConfig(path, "hub");
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = loaded->Config;
  }
  std::string statusFile() const { return RuntimeStatusPath(cfg); }
  // Bypasses the writer, so a test can store content or permissions that the writer would not
  // produce. The default mode is 0600, which the reader accepts, so a refusal then comes from the
  // content.
  void writeRaw(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    app::testing::writeFile(statusFile(), text, mode);
  }
  std::string print(std::string_view lang, bool json) {
    cli::StringWriter out;
    auto r = PrintStatus(path, "hub", lang, json, out);
    EXPECT_TRUE(r) << r.error().Message();
    return out.str();
  }
  // An unexpected success is recorded as a failure and gives an empty string, which then also
  // fails the comparison with the expected message.
  std::string readError() {
    auto r = ReadRuntimeStatus("hub", cfg);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().Message();
  }

  std::unique_ptr<PairedNodes::Copy> nodes;
  std::string path;
  config::Config cfg;
};

// One value on each side of the floor: 500 ms is raised to 1 s, and 5 s passes unchanged.
TEST(StatusPeriodTest, AtLeastOneSecond) {
  config::Config c;
  c.Health.Interval = 500ms;
  EXPECT_EQ(statusPeriod(c), 1s);
  c.Health.Interval = 5s;
  EXPECT_EQ(statusPeriod(c), 5s);
}

TEST_F(RuntimeStatusTest, NeverWrittenReadsAsStopped) {
  EXPECT_EQ(print("en", false),
            "Korvane hub\nState: stopped\nTransport: -\nSessions: 0 healthy / 0 total\nActive streams: 0\n"
            "Active flows: 0\n");
  // Only the state word changes with the language; the labels and numbers match the English
  // output.
  EXPECT_EQ(print("fa", false),
            "Korvane hub\nState: متوقف\nTransport: -\nSessions: 0 healthy / 0 total\nActive streams: 0\n"
            "Active flows: 0\n");

  const auto before = std::chrono::system_clock::now();
  const std::string json = print("en", true);
  ASSERT_EQ(json.back(), '\n');
  auto v = base::ParseJSON(json);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  // Order counts here as well as presence. The transport and the unhealthy time are absent because
  // a fresh status has neither.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "binary_role", "node_role", "node_name", "version",
                                            "state", "pool", "flows", "updated_at"}));
  EXPECT_EQ((*v)["schema_version"], 1);
  EXPECT_EQ((*v)["state"], "stopped");
  EXPECT_EQ((*v)["pool"].dump(),
            R"({"sessions":0,"healthy_sessions":0,"active_streams":0,"bytes_sent":0,"bytes_received":0})");
  auto at = base::ParseRFC3339((*v)["updated_at"].get<std::string>());
  ASSERT_TRUE(at);
  // The second of slack keeps a small step of the system clock from failing the test.
  EXPECT_GE(*at, before - 1s);
  // Reading must not create the file, or asking for the status would leave a record of a run that
  // never took place.
  EXPECT_FALSE(fs::exists(statusFile())) << "status reads only";
}

TEST_F(RuntimeStatusTest, WrittenStatusRoundTrips) {
  auto s = NewRuntimeStatus("hub", cfg);
  s.State = "active";
  s.Transport = "quic,tls";
  // The numbers differ from one another, so two swapped members would show: 3 sessions of which 2
  // are healthy, 7 active streams, then the two byte totals.
  s.Pool = {3, 2, 7, 1000, 2000};
  s.Flows = {5, 9, 11, 12, 1, 2};
  s.NodeName = "stale";  // stamped from the configuration
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  EXPECT_EQ(s.NodeName, "node-main");

  struct stat st {};
  ASSERT_EQ(::lstat(statusFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = app::testing::readTestFile(statusFile());
  EXPECT_EQ(bytes, s.JSON()) << "compact JSON without a trailing line feed";

  auto back = ReadRuntimeStatus("hub", cfg);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the JSON forms covers all written members at once, including the time down to its
  // last written digit.
  EXPECT_EQ(back->JSON(), s.JSON());
  // Printed as stored while a serve holds the node.
  auto serving = takeServeLock("hub", cfg);
  ASSERT_TRUE(serving) << serving.error().Message();
  EXPECT_EQ(print("en", false),
            "Korvane hub\nState: active\nTransport: quic,tls\nSessions: 2 healthy / 3 total\nActive streams: 7\n"
            "Active flows: 5\n");
  // The printed form ends in a line feed that the stored file does not have.
  EXPECT_EQ(print("en", true), s.JSON() + "\n");
}

// A running state that no serve holds was left by a run that died: it reads
// as stopped, with the gauges at zero and the dead run's time and totals.
TEST_F(RuntimeStatusTest, ARunningStateThatNoServeHoldsReadsAsStopped) {
  // The two final states are included as a control: they must come back unchanged whether or not
  // the lock is held.
  for (std::string_view state : {kStateStarting, kStateConnecting, kStateActive, kStateFailed, kStateStopped}) {
    SCOPED_TRACE(state);
    auto s = NewRuntimeStatus("hub", cfg);
    s.State = std::string(state);
    s.Transport = "tls";
    s.Pool = {3, 2, 7, 1000, 2000};
    s.Flows = {5, 9, 11, 12, 1, 2};
    ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
    const bool running = state != kStateFailed && state != kStateStopped;

    auto held = takeServeLock("hub", cfg);
    ASSERT_TRUE(held) << held.error().Message();
    auto live = ReadCurrentRuntimeStatus("hub", cfg);
    ASSERT_TRUE(live) << live.error().Message();
    EXPECT_FALSE(live->Abandoned);
    EXPECT_EQ(live->Status.JSON(), s.JSON());
    // The lock has to be let go before the second read, which otherwise would still find a holder
    // and return the stored state.
    held->Release();

    auto dead = ReadCurrentRuntimeStatus("hub", cfg);
    ASSERT_TRUE(dead) << dead.error().Message();
    EXPECT_EQ(dead->Abandoned, running);
    // Starting from the written record keeps its time, transport and totals in the expectation, so
    // the test also fails if any of those is altered for a dead run.
    RuntimeStatus want = s;
    if (running) {
      want.State = std::string(kStateStopped);
      // The three live gauges drop to 0 while the byte totals 1000 and 2000 stay.
      want.Pool = {0, 0, 0, 1000, 2000};
      want.Flows = {0, 9, 11, 12, 1, 2};
    }
    EXPECT_EQ(dead->Status.JSON(), want.JSON());
    EXPECT_EQ(print("en", true), want.JSON() + "\n");
    // The final states keep their stored gauges, so "failed" still prints 2 healthy of 3 sessions,
    // while a dead "active" prints 0 of 0.
    EXPECT_EQ(print("en", false), fmt::format("Korvane hub\nState: {}\nTransport: tls\nSessions: {} / {} total\n"
                                              "Active streams: {}\nActive flows: {}\n",
                                              want.State, running ? "0 healthy" : "2 healthy", running ? 0 : 3,
                                              running ? 0 : 7, running ? 0 : 5));
  }
}

TEST_F(RuntimeStatusTest, IdentityMustMatch) {
  auto s = NewRuntimeStatus("hub", cfg);
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  const std::string good = s.JSON();
  // If the text to replace is not found, the string's replace throws, so a change in the JSON form
  // cannot turn these cases into silent passes.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each text differs from the good one in a single value and still decodes, so the refusal has to
  // come from the identity comparison and not from the decoder.
  for (const auto& text : {replace("\"node_name\":\"node-main\"", "\"node_name\":\"node-other\""),
                           replace("\"binary_role\":\"hub\"", "\"binary_role\":\"edge\""),
                           replace("\"node_role\":\"iran\"", "\"node_role\":\"kharej\""),
                           replace("\"schema_version\":1", "\"schema_version\":2")}) {
    writeRaw(text);
    auto r = ReadRuntimeStatus("hub", cfg);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().SameAs(ErrRuntimeStatusIdentity));
    EXPECT_EQ(r.error().Message(), "app: runtime status identity is invalid");
  }
  // The same file is not the edge's status either.
  writeRaw(good);
  // Asking as the other program with the same configuration leaves the binary role as the only
  // mismatch.
  auto r = ReadRuntimeStatus("edge", cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrRuntimeStatusIdentity));
}

// A member missing from the file must not be filled in from the reader's
// own fresh record: "{}" is nobody's status, and a status without its time
// must not show as written just now.
TEST_F(RuntimeStatusTest, EveryAlwaysWrittenMemberIsRequired) {
  writeRaw("{}");
  // With everything absent, the error names the member that the decoder takes first.
  EXPECT_EQ(readError(), "app: read runtime status: app: runtime status member \"schema_version\" is missing");

  auto s = NewRuntimeStatus("hub", cfg);
  s.Transport = "tls";
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  // An ordered document keeps the members in file order, so each variant below differs from a real
  // file only by the member erased.
  const auto full = nlohmann::ordered_json::parse(s.JSON());
  for (const auto& key : {"schema_version", "binary_role", "node_role", "node_name", "version", "state", "pool",
                          "flows", "updated_at"}) {
    auto v = full;
    v.erase(key);
    writeRaw(v.dump());
    EXPECT_EQ(readError(), fmt::format("app: read runtime status: app: runtime status member \"{}\" is missing", key));
  }
  // One member of each nested record stands for the rest. The message carries the inner name
  // alone, without "pool" or "flows" before it.
  for (const auto& [outer, inner] : {std::pair{"pool", "bytes_received"}, std::pair{"flows", "drops"}}) {
    auto v = full;
    v[outer].erase(inner);
    writeRaw(v.dump());
    EXPECT_EQ(readError(), fmt::format("app: read runtime status: app: runtime status member \"{}\" is missing", inner));
  }
  // transport alone may be absent.
  auto v = full;
  v.erase("transport");
  writeRaw(v.dump());
  auto r = ReadRuntimeStatus("hub", cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Transport, "");
  // The time has to be the one in the file; a reader that filled in its own clock would fail here.
  EXPECT_EQ(base::FormatRFC3339Nano(r->UpdatedAt), full["updated_at"].get<std::string>());
}

// unhealthy_since comes last and only when set, so the file of a serve with
// a healthy session (and every file written before the member existed) reads
// as it always did; a dead run's view drops it with the other live gauges.
TEST_F(RuntimeStatusTest, UnhealthySinceIsAddedOnlyWhenSet) {
  auto s = NewRuntimeStatus("hub", cfg);
  s.State = std::string(kStateConnecting);
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  const std::string without = app::testing::readTestFile(statusFile());
  EXPECT_EQ(without.find("unhealthy_since"), std::string::npos) << without;

  const auto since = std::chrono::system_clock::now() - 90s;
  s.UnhealthySince = since;
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  const std::string with = app::testing::readTestFile(statusFile());
  // Matching the end of the text, closing brace included, proves both the format and that this
  // member follows all others.
  EXPECT_TRUE(with.ends_with(",\"updated_at\":\"" + base::FormatRFC3339Nano(s.UpdatedAt) + "\",\"unhealthy_since\":\"" +
                             base::FormatRFC3339Nano(since) + "\"}"))
      << with;
  {
    // The inner block limits the life of the lock: once it ends nobody holds the node, and the
    // next read must see a dead run.
    auto held = takeServeLock("hub", cfg);
    ASSERT_TRUE(held) << held.error().Message();
    auto live = ReadCurrentRuntimeStatus("hub", cfg);
    ASSERT_TRUE(live) << live.error().Message();
    ASSERT_TRUE(live->Status.UnhealthySince);
    // Exact equality holds only if formatting and parsing keep the full resolution of the system
    // clock.
    EXPECT_EQ(*live->Status.UnhealthySince, since);
    EXPECT_EQ(live->Status.JSON(), with);
  }
  auto dead = ReadCurrentRuntimeStatus("hub", cfg);
  ASSERT_TRUE(dead) << dead.error().Message();
  EXPECT_TRUE(dead->Abandoned);
  EXPECT_FALSE(dead->Status.UnhealthySince);

  std::string badTime = with;
  // The searched text is 19 characters long, so the offset lands on the first digit of the year,
  // and the four digits become letters while the JSON stays valid.
  badTime.replace(badTime.find("\"unhealthy_since\":\"") + 19, 4, "yyyy");
  writeRaw(badTime);
  EXPECT_TRUE(readError().starts_with("app: read runtime status: app: runtime status unhealthy_since is invalid: "))
      << readError();
}

TEST_F(RuntimeStatusTest, UnsafeOrMalformedFilesAreRefused) {
  auto s = NewRuntimeStatus("hub", cfg);
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  const std::string good = s.JSON();
  const auto priv = fs::perms::owner_read | fs::perms::owner_write;

  // Adding read permission for others turns 0600 into 0604, the value the message reports.
  writeRaw(good, priv | fs::perms::others_read);
  EXPECT_EQ(readError(), "app: read runtime status: app: private file permissions are too broad: 0604");

  // The padding brings the file to 262145 bytes, one over the limit. Trailing spaces are valid in
  // JSON, so the size is the only thing left to refuse.
  writeRaw(good + std::string(262144 - good.size() + 1, ' '));
  EXPECT_EQ(readError(), "app: read runtime status: app: file exceeds 262144 bytes");

  // The closing brace is cut off and put back after the extra member, which keeps the text well
  // formed.
  writeRaw(good.substr(0, good.size() - 1) + ",\"extra\":1}");
  EXPECT_EQ(readError(), "app: read runtime status: json: unknown field \"extra\"");

  writeRaw(good.substr(0, good.size() / 2));
  // Only the prefix is compared, because the rest is the parser's own wording for a record cut in
  // half.
  EXPECT_TRUE(readError().starts_with("app: read runtime status: ")) << readError();

  // The first record is complete by itself, so this passes unless the reader also looks at what
  // follows it.
  writeRaw(good + good);
  EXPECT_EQ(readError(), "app: read runtime status: app: trailing private state data");

  std::string badTime = good;
  // Here the searched text is 14 characters long, which again puts the four letters over the year.
  badTime.replace(badTime.find("\"updated_at\":\"") + 14, 4, "yyyy");
  writeRaw(badTime);
  EXPECT_TRUE(readError().starts_with("app: read runtime status: app: runtime status updated_at is invalid: "))
      << readError();

  // A link to a good file is still refused.
  const fs::path real = nodes->hub.dir / "real-status.json";
  app::testing::writeFile(real, good, priv);
  fs::remove(statusFile());
  fs::create_symlink(real, statusFile());
  EXPECT_EQ(readError(), "app: read runtime status: app: expected a regular private file");
}

// Every write replaces the file whole: a reader in a loop only ever parses
// complete records.
TEST_F(RuntimeStatusTest, ConcurrentReaderNeverSeesATornFile) {
  auto s = NewRuntimeStatus("hub", cfg);
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    // The loop goes on until the writer has finished and at least 50 reads were made, so a fast
    // writer cannot end the test with hardly any reads.
    while (!done.load() || reads.load() < 50) {
      auto r = ReadRuntimeStatus("hub", cfg);
      if (!r) {
        ++bad;
        ADD_FAILURE() << r.error().Message();
      }
      ++reads;
    }
  });
  // The transport grows from 0 to 600 characters in steps of 100 and then starts again. At each
  // multiple of 7 it is empty and the member is left out, so the record changes in shape as well
  // as in length.
  for (int i = 0; i < 300; ++i) {
    s.Pool.BytesSent = static_cast<std::uint64_t>(i);
    // Grow and shrink the record so a torn file could not pass for a whole one.
    s.Transport = std::string(static_cast<std::size_t>(i % 7) * 100, 'x');
    ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  }
  // Set after the last write and followed by the join, so the count of bad reads is final when it
  // is checked.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(RuntimeStatusTest, AFailedWriteKeepsThePreviousFile) {
  auto s = NewRuntimeStatus("hub", cfg);
  s.State = "active";
  ASSERT_TRUE(WriteRuntimeStatus(cfg, s));
  // Taken while the directory still has its accepted permissions, as the reference for the
  // comparison at the end.
  const std::string before = app::testing::readTestFile(statusFile());
  // A state directory that others may read is refused, never re-moded.
  fs::permissions(nodes->hub.StateDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  s.State = "stopped";
  // Besides reporting the failure, the refused write must leave the stored "active" record byte
  // for byte as it was.
  EXPECT_FALSE(WriteRuntimeStatus(cfg, s));
  EXPECT_EQ(app::testing::readTestFile(statusFile()), before);
}

}  // namespace
}  // namespace korvane::app::common
