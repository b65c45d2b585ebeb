/*
 * Tests the clock arithmetic by itself, then the whole validation against a capsule file at its
 * real path. For the second part, prepared files are bind-mounted over the boot ID, uptime,
 * systemctl and cgroup, and the test process plays the installer. capsule() yields a document that
 * passes for an apply; the cases change one or a few members and compare the error text, where
 * empty means accepted. The order of cases matters near the end, because the boot ID is replaced
 * there for good.
 */
#include "internal/app/hub/network_capsule.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/result_for_test.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/rollback_clock.hpp"

namespace korvane::app::hub {
namespace {

using base::testing::errorOf;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const firewall::Time kNow = firewall::Time(std::chrono::seconds(1767225600));
const std::string kBoot = "01234567-89ab-cdef-0123-456789abcdef";
const std::string kGeneration(64, 'a');
constexpr std::int64_t kUptime = 1000000000000;  // the faked /proc/uptime: 1000 s
const std::string kPath = "/var/lib/korvane/installer/transactions/hub-main/activation.json";

// A wall clock that stands still, so limits can be tested to the nanosecond.
firewall::WallClock at(firewall::Time t) {
  return [t] { return t; };
}


// The start time of this process as the kernel prints it. The process name, field 2, may itself
// hold spaces or brackets, so counting starts after the last ")"; the 20th field from there is
// field 22, the start time.
std::string statStart() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  return field;
}

// Both deadlines lie 120 s ahead, of kNow and of kUptime, so the drift is zero and a test can move
// either one by a known amount. The installer is this process, which suits an apply but not a
// commit.
Json capsule() {
  return Json{{"schema", 1},
              {"kind", "activation"},
              {"role", "hub"},
              {"instance", "main"},
              {"generation", kGeneration},
              {"installer_pid", ::getpid()},
              {"installer_start", statStart()},
              {"boot_id", kBoot},
              {"deadline", 1767225600 + 120},
              {"deadline_uptime_ns", kUptime + 120000000000},
              {"trial_started", false},
              {"snapshot", Json::object()}};
}

// The old file is removed first and the mode set explicitly, because a new file's mode would
// otherwise depend on the umask.
void writeCapsule(const std::string& text, mode_t mode = 0600) {
  ::unlink(kPath.c_str());
  std::ofstream(kPath) << text;
  ::chmod(kPath.c_str(), mode);
}

TEST(NetworkCapsule, ClockCoherence) {
  const auto D = kNow + 100s;
  // The wall lead is 100 s throughout these first three checks, so uptime leads of 102 s and 98 s
  // are the two ends of the permitted drift.
  EXPECT_TRUE(networkCapsuleClocksCoherent(D, kUptime + 102000000000, kNow, kUptime));
  EXPECT_FALSE(networkCapsuleClocksCoherent(D, kUptime + 102000000001, kNow, kUptime));
  EXPECT_TRUE(networkCapsuleClocksCoherent(D, kUptime + 98000000000, kNow, kUptime));
  // No time left on the wall clock is a refusal, even though the drift is a mere nanosecond.
  EXPECT_FALSE(networkCapsuleClocksCoherent(kNow, kUptime + 1, kNow, kUptime));
  // The drift is only 1 s here; the wall lead of 181 s is what fails.
  EXPECT_FALSE(networkCapsuleClocksCoherent(kNow + 181s, kUptime + 180000000000, kNow, kUptime));
  // Uptime that has just reached its deadline counts as expired.
  EXPECT_FALSE(networkCapsuleClocksCoherent(D, kUptime, kNow, kUptime));
}

// Every check against a capsule at the real location, with the boot clock,
// the installer, the service manager and the cgroup stood in for.
TEST(NetworkCapsule, Validation) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        const std::string s = scratch.path();
        // Writes a file into the scratch directory and mounts it over the target, so the code
        // under test reads the prepared content through its usual path.
        auto bind = [&](const std::string& name, const std::string& content, const std::string& target, mode_t mode) {
          std::ofstream(s + "/" + name) << content;
          ::chmod((s + "/" + name).c_str(), mode);
          ASSERT_EQ(::mount((s + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
        };
        bind("boot", kBoot + "\n", "/proc/sys/kernel/random/boot_id", 0644);
        // 1000.00 s is kUptime in the form the kernel prints it; the two must change together.
        bind("uptime", "1000.00 1.00\n", "/proc/uptime", 0644);
        ASSERT_EQ(testutil::Shell("mkdir -p " + s + "/active").code, 0);
        // Empty files stand for active units: the systemctl script below reports a unit as active
        // when a file of that name exists.
        std::ofstream(s + "/active/korvane-network-watch@hub-main.timer").close();
        std::ofstream(s + "/active/korvane-network-apply-" + kGeneration + ".service").close();
        // The unit name is the third argument, so the script expects one option between is-active
        // and the unit. Other verbs exit with 3.
        bind("systemctl",
             "#!/bin/sh\ncase \"$1\" in is-active) [ -e \"" + s + "/active/$3\" ] ;; *) exit 3 ;; esac\n",
             "/usr/bin/systemctl", 0755);
        // Makes this process appear to run inside the apply service, whose name carries the
        // generation.
        bind("cgroup", "0::/system.slice/korvane-network-apply-" + kGeneration + ".service\n",
             "/proc/" + std::to_string(::getpid()) + "/cgroup", 0644);
        ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
        ASSERT_EQ(testutil::Shell("mkdir -p /var/lib/korvane/installer/transactions/hub-main && chmod 0700 "
                                  "/var/lib/korvane/installer/transactions/hub-main")
                      .code,
                  0);

        // Writes the given capsule, validates it at kNow and returns the error text, empty on
        // success. The defaults are those of a first apply: no expected generation and no trial
        // started.
        auto validate = [&](const Json& c, std::optional<std::string> expected = std::nullopt, bool trial = false,
                            bool apply = true) {
          writeCapsule(c.dump());
          return errorOf(validateNetworkActivationCapsule(kPath, "hub-main", expected, trial, apply, at(kNow)));
        };
        // Validates as an apply after replacing, or adding, a single member of the good capsule.
        auto with = [&](const char* key, Json value) {
          Json c = capsule();
          c[key] = std::move(value);
          return validate(c);
        };
        const std::string notArmed = "hub app: no exact live installer-owned rollback capsule is armed for network apply";

        writeCapsule(capsule().dump());
        auto ok = validateNetworkActivationCapsule(kPath, "hub-main", std::nullopt, false, true, at(kNow));
        ASSERT_TRUE(ok) << errorOf(ok);
        EXPECT_EQ(ok->Generation, kGeneration);
        EXPECT_EQ(ok->Deadline, kNow + 120s);
        EXPECT_EQ(ok->DeadlineUptimeNanos, kUptime + 120000000000);
        // The bound is the earlier of the wall deadline and the uptime deadline seen from now.
        EXPECT_EQ(rollbackBound(*ok, at(kNow + 1s)).value_or(firewall::Time{}), kNow + 120s);
        // Seen from 1 s earlier, 120 s of uptime ends at kNow + 119 s, before the wall deadline.
        // In the line above it would end at kNow + 121 s, so the deadline caps it.
        EXPECT_EQ(rollbackBound(*ok, at(kNow - 1s)).value_or(firewall::Time{}), kNow + 119s);

        // Path, identity and file.
        EXPECT_EQ(errorOf(validateNetworkActivationCapsule("/var/lib/korvane/installer/transactions//hub-main/./activation.json",
                                                           "hub-main", std::nullopt, false, true, at(kNow))),
                  "");
        EXPECT_EQ(errorOf(validateNetworkActivationCapsule("/tmp/activation.json", "hub-main", std::nullopt, false, true, at(kNow))),
                  "hub app: network apply requires the exact installer activation capsule path");
        EXPECT_EQ(errorOf(validateNetworkActivationCapsule(kPath, "main", std::nullopt, false, true, at(kNow))),
                  "hub app: network activation requires the guided Hub node identity");
        // The content is good; read permission for the group is enough to refuse the file.
        writeCapsule(capsule().dump(), 0640);
        EXPECT_TRUE(errorOf(validateNetworkActivationCapsule(kPath, "hub-main", std::nullopt, false, true, at(kNow)))
                        .starts_with("hub app: read network activation capsule: "));
        // Trailing spaces push the file over the 16384-byte limit, so it fails while being read,
        // before any JSON is parsed.
        writeCapsule(capsule().dump() + std::string(16385, ' '));
        EXPECT_TRUE(errorOf(validateNetworkActivationCapsule(kPath, "hub-main", std::nullopt, false, true, at(kNow)))
                        .starts_with("hub app: read network activation capsule: "));
        EXPECT_EQ(with("extra", 1), "hub app: network activation capsule is malformed");
        // A fractional number is refused rather than rounded, although it lies within the
        // permitted time.
        EXPECT_EQ(with("deadline", 1767225720.5), "hub app: network activation capsule is malformed");
        // Two good documents in a row have an error of their own, apart from the malformed one.
        writeCapsule(capsule().dump() + capsule().dump());
        EXPECT_EQ(errorOf(validateNetworkActivationCapsule(kPath, "hub-main", std::nullopt, false, true, at(kNow))),
                  "hub app: network activation capsule has trailing data");

        // Armed state.
        EXPECT_EQ(with("snapshot", nullptr), notArmed);
        // Leaving the member out gives the same answer as null above.
        Json noSnapshot = capsule();
        noSnapshot.erase("snapshot");
        EXPECT_EQ(validate(noSnapshot), notArmed);
        // Hex digits must be lower case, in the generation and in the boot ID below.
        EXPECT_EQ(with("generation", std::string(64, 'A')), notArmed);
        EXPECT_EQ(with("boot_id", "01234567-89AB-cdef-0123-456789abcdef"), notArmed);
        EXPECT_EQ(with("instance", "other"), notArmed);
        EXPECT_EQ(with("trial_started", true), notArmed);
        // Exactly 180 s on both clocks is still accepted. With the wall deadline one second later
        // the limit is passed, but the drift of 1 s is within bounds, so the answer is the plain
        // refusal and not the one about a stepped clock.
        Json exact180 = capsule();
        exact180["deadline"] = 1767225600 + 180;
        exact180["deadline_uptime_ns"] = kUptime + 180000000000;
        EXPECT_EQ(validate(exact180), "");
        exact180["deadline"] = 1767225600 + 181;
        EXPECT_EQ(validate(exact180), notArmed);
        EXPECT_EQ(with("deadline_uptime_ns", kUptime), notArmed);
        // A wall deadline out of reach while the boot clock's is ahead and
        // further from it than the clocks drift apart: the wall clock was
        // stepped, and the refusal says so. Past on both clocks, the capsule
        // has simply run out.
        const std::string steppedAhead =
            "hub app: network apply refused: this host's wall clock was stepped after the installer armed its "
            "rollback: it is past the installer's rollback deadline that the boot clock has not reached; set the "
            "clock right, then run korvane-install again";
        // A deadline equal to now already counts as past. The boot clock still has 120 s, so the
        // drift of -120 s shows a step.
        EXPECT_EQ(with("deadline", 1767225600), steppedAhead);
        EXPECT_EQ(with("deadline", 1767225600 - 60), steppedAhead);
        // 400 s on the wall clock against 120 s of uptime is a drift of 280 s, with the deadline
        // ahead this time.
        EXPECT_EQ(with("deadline", 1767225600 + 400),
                  "hub app: network apply refused: this host's wall clock was stepped after the installer armed its "
                  "rollback: it is more than 180 s before the installer's rollback deadline that the boot clock "
                  "reaches sooner; set the clock right, then run korvane-install again");
        // With the boot clock past its deadline as well, the armed test fails before the wall
        // clock is looked at.
        Json ranOut = capsule();
        ranOut["deadline"] = 1767225600 - 60;
        ranOut["deadline_uptime_ns"] = kUptime - 60000000000;
        EXPECT_EQ(validate(ranOut), notArmed);
        // A commit, with the trial flag set on both sides. The installer is not this process's
        // parent here, yet the clock refusal comes first, since the parent is checked later.
        Json steppedInTrial = capsule();
        steppedInTrial["trial_started"] = true;
        steppedInTrial["deadline"] = 1767225600 - 30;
        EXPECT_EQ(validate(steppedInTrial, std::nullopt, true, false),
                  "hub app: network commit refused: this host's wall clock was stepped during the trial: it is past "
                  "the installer's rollback deadline that the boot clock has not reached; set the clock right, then "
                  "run korvane-install again");
        // The wall lead is 120 s, so one nanosecond beyond 122 s of uptime breaks the 2 s limit,
        // and 122 s exactly, in the next line, does not.
        EXPECT_EQ(with("deadline_uptime_ns", kUptime + 122000000001), "hub app: installer rollback wall and monotonic deadlines do not match");
        EXPECT_EQ(with("deadline_uptime_ns", kUptime + 122000000000), "");

        // Generation, installer, parent.
        EXPECT_EQ(validate(capsule(), std::string(64, 'b')), "hub app: network activation generation changed during apply");
        // A leading zero leaves the number the same but not the text, and that alone makes the
        // installer count as gone.
        EXPECT_EQ(with("installer_start", "0" + statStart()), "hub app: network activation installer owner is no longer live");
        // The process named as installer is live, but it is this process itself and not its
        // parent, so the commit is refused.
        Json committing = capsule();
        committing["trial_started"] = true;
        EXPECT_EQ(validate(committing, std::nullopt, true, false),
                  "hub app: network commit is not owned by the live installer process");
        // Naming the real parent, with its own start time read the same way as in statStart, makes
        // the same commit pass.
        committing["installer_pid"] = ::getppid();
        committing["installer_start"] = [] {
          std::ifstream in("/proc/" + std::to_string(::getppid()) + "/stat");
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::istringstream fields(text.substr(text.rfind(')') + 1));
          std::string field;
          for (int i = 0; i < 20; ++i) fields >> field;
          return field;
        }();
        EXPECT_EQ(validate(committing, std::nullopt, true, false), "");

        // After a reboot nothing fits any more.
        bind("boot2", "fedcba98-89ab-cdef-0123-456789abcdef\n", "/proc/sys/kernel/random/boot_id", 0644);
        // The capsule still names the first boot, so it no longer counts as armed, though its
        // deadlines are unchanged.
        EXPECT_EQ(validate(capsule()), notArmed);
        // A result validated before the change is refused too, because rollbackBound reads the
        // boot ID again.
        EXPECT_EQ(rollbackBound(*ok, at(kNow)).error().Message(), "hub app: installer rollback clock changed before network mutation");
        ::unsetenv("INVOCATION_ID");
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

}  // namespace
}  // namespace korvane::app::hub
