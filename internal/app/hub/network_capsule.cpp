/*
 * Decides whether a network apply or commit may go ahead, by checking the installer's activation
 * file against this boot, two clocks and the installer process. validateNetworkActivationCapsule
 * reads the file, has it decoded strictly, then tests armed state, clocks, generation, installer
 * and watchdog in that order, so the first failing test picks the error. Its result goes to
 * rollbackBound, which reads the clocks again and turns the two deadlines into one wall time. No
 * state is kept between calls.
 */
#include "internal/app/hub/network_capsule.hpp"

#include <unistd.h>

#include "internal/app/common/private_files.hpp"
#include "internal/app/hub/network_checks.hpp"
#include "internal/base/json.hpp"
#include "internal/firewall/json_fields.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {
namespace {

const base::Error ErrCapsuleIdentity("hub app: network activation requires the guided Hub node identity");
const base::Error ErrCapsulePath("hub app: network apply requires the exact installer activation capsule path");
const base::Error ErrCapsuleMalformed("hub app: network activation capsule is malformed");
const base::Error ErrCapsuleTrailing("hub app: network activation capsule has trailing data");
const base::Error ErrCapsuleNotArmed("hub app: no exact live installer-owned rollback capsule is armed for network apply");
const base::Error ErrCapsuleClocks("hub app: installer rollback wall and monotonic deadlines do not match");
const base::Error ErrCapsuleGeneration("hub app: network activation generation changed during apply");
const base::Error ErrCapsuleInstaller("hub app: network activation installer owner is no longer live");
const base::Error ErrCommitNotInstaller("hub app: network commit is not owned by the live installer process");
const base::Error ErrClockChanged("hub app: installer rollback clock changed before network mutation");

constexpr std::int64_t kNanos = 1000000000;
// The same 180 s as kMaxCapsuleLead, in nanoseconds for the uptime arithmetic.
constexpr std::int64_t kMaxLeadNanos = 180 * kNanos;

// Takes the members one by one and calls Finish last, which refuses a document with members nobody
// took. The values themselves are not judged here.
base::Result<networkActivationCapsule> decodeCapsule(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  networkActivationCapsule c;
  using firewall::takeBool, firewall::takeInt, firewall::takeText;
  // The whole braced list is evaluated before the loop body runs, so a failed take does not stop
  // the later ones; the first failure in list order is returned.
  for (auto r : {takeInt(*obj, "schema", c.Schema), takeText(*obj, "kind", c.Kind), takeText(*obj, "role", c.Role),
                 takeText(*obj, "instance", c.Instance), takeText(*obj, "generation", c.Generation),
                 takeInt(*obj, "installer_pid", c.InstallerPID), takeText(*obj, "installer_start", c.InstallerStart),
                 takeText(*obj, "boot_id", c.BootID), takeInt(*obj, "deadline", c.Deadline),
                 takeInt(*obj, "deadline_uptime_ns", c.DeadlineUptimeNanos),
                 takeBool(*obj, "trial_started", c.TrialStarted)}) {
    if (!r) return base::Fail(r.error());
  }
  auto snapshot = obj->TakeRaw("snapshot");
  if (!snapshot) return base::Fail(snapshot.error());
  // A missing or null snapshot is no decoding error: HasSnapshot stays false and validation later
  // reports the capsule as not armed. Its contents are not looked at.
  if (*snapshot && !(*snapshot)->is_null()) {
    if (!(*snapshot)->is_object()) return base::Fail(base::Error("json: cannot unmarshal into field snapshot"));
    c.HasSnapshot = true;
  }
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return c;
}

bool isLowerHex64(std::string_view s) { return firewall::isLowerHex64(s); }

base::Error wallClockStepped(bool apply, bool pastDeadline) {
  return base::Errorf(
      "hub app: network {} refused: this host's wall clock was stepped {}: it is {} the installer's rollback deadline "
      "that the boot clock {}; set the clock right, then run korvane-install again",
      apply ? "apply" : "commit", apply ? "after the installer armed its rollback" : "during the trial",
      pastDeadline ? "past" : "more than 180 s before", pastDeadline ? "has not reached" : "reaches sooner");
}

}  // namespace

base::Result<networkActivationCapsule> decodeNetworkActivationCapsule(std::string_view bytes) {
  auto parsed = firewall::parseOneJSONDocument(bytes, ErrCapsuleMalformed, ErrCapsuleTrailing);
  if (!parsed) return base::Fail(parsed.error());
  auto c = decodeCapsule(*parsed);
  // The detailed decoding error is dropped, so callers see one fixed message for a wrong type, a
  // missing member or an extra one.
  if (!c) return base::Fail(ErrCapsuleMalformed);
  return c;
}

std::string networkActivationCapsulePath(std::string_view nodeName) {
  return std::string(kInstallerTransactionsDirectory) + "/" + std::string(nodeName) + "/activation.json";
}

// True when both deadlines lie ahead by at most 180 s and their leads differ by at most 2 s. With
// 100 s left on the wall clock, 102 s of uptime left gives a drift of -2 s and passes; one
// nanosecond more fails.
bool networkCapsuleClocksCoherent(firewall::Time deadline, std::int64_t deadlineUptimeNanos, firewall::Time now,
                                  std::int64_t uptimeNow) {
  const std::int64_t wall = (deadline - now).count();
  if (wall < 1 || wall > kMaxLeadNanos) return false;
  // Compared before subtracting, so the difference below is positive.
  if (uptimeNow >= deadlineUptimeNanos) return false;
  const std::int64_t uptime = deadlineUptimeNanos - uptimeNow;
  if (uptime > kMaxLeadNanos) return false;
  const std::int64_t drift = wall - uptime;
  return drift <= 2 * kNanos && drift >= -2 * kNanos;
}

base::Result<validatedNetworkCapsule> validateNetworkActivationCapsule(std::string_view path, std::string_view nodeName,
                                                                       const std::optional<std::string>& expected,
                                                                       bool trialStarted, bool apply,
                                                                       const firewall::WallClock& wall) {
  // A bare "hub-" is refused too, since the part after those four characters is compared with the
  // capsule's instance below.
  if (!nodeName.starts_with("hub-") || nodeName.size() <= 4) return base::Fail(ErrCapsuleIdentity);
  // Both sides are compared after cleaning, so doubled slashes and "." parts in the given path do
  // no harm.
  if (transactionlock::CleanPath(path) != networkActivationCapsulePath(nodeName)) return base::Fail(ErrCapsulePath);
  auto bytes = common::ReadOwnPrivateBounded(path, kMaxCapsuleBytes);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "hub app: read network activation capsule: {}", bytes.error()));
  auto c = decodeNetworkActivationCapsule(*bytes);
  if (!c) return base::Fail(c.error());

  // One reading of both clocks, taken after the file is read, for every
  // later step.
  auto pair = firewall::readClockPair(wall);
  // If the pair cannot be read, this fallback time decides nothing: clock is then empty and the
  // armed test below fails.
  const firewall::Time now = pair ? pair->Wall : wall();
  auto clock = pair ? std::optional(std::move(pair->Boot)) : std::nullopt;
  // Far inside the 64-bit nanosecond range (beyond the year 2200 no deadline is live).
  const bool deadlineRepresentable = c->Deadline > 0 && c->Deadline < (std::int64_t{1} << 33);
  const firewall::Time deadline = deadlineRepresentable ? firewall::Time(std::chrono::seconds(c->Deadline)) : firewall::Time{};
  // The order of terms matters: clock is tested before it is dereferenced, and uptime is known to
  // be below its deadline before the two are subtracted. The wall clock is left out on purpose of
  // this test, so that the block after it can tell a stepped clock from a capsule that ran out.
  const bool armedButWall =
      c->Schema == 1 && c->Kind == "activation" && c->Role == "hub" && c->Instance == nodeName.substr(4) &&
      isLowerHex64(c->Generation) && c->InstallerPID > 0 && !c->InstallerStart.empty() && firewall::isBootID(c->BootID) &&
      c->TrialStarted == trialStarted && c->HasSnapshot && deadlineRepresentable && clock && c->BootID == clock->BootID &&
      clock->UptimeNanos < c->DeadlineUptimeNanos && c->DeadlineUptimeNanos - clock->UptimeNanos <= kMaxLeadNanos;
  if (!armedButWall) return base::Fail(ErrCapsuleNotArmed);
  if (now >= deadline || deadline > now + kMaxCapsuleLead) {
    // Armed in every other respect, with the boot clock's deadline still
    // ahead: when the wall clock is further from it than the clocks may
    // drift apart, it was stepped since the installer armed the capsule.
    // Saying so tells the operator what to set right; the refusal stands.
    const std::int64_t drift = (deadline - now).count() - (c->DeadlineUptimeNanos - clock->UptimeNanos);
    // With the wall deadline 60 s past and 120 s of uptime left, the drift is -180 s, so the clock
    // was stepped. With the wall deadline 181 s ahead and 180 s of uptime left, it is only 1 s and
    // the plain refusal follows.
    if (drift > 2 * kNanos || drift < -2 * kNanos) return base::Fail(wallClockStepped(apply, now >= deadline));
    return base::Fail(ErrCapsuleNotArmed);
  }
  // Both leads are already known to be within 180 s at this point, so only the 2 s drift limit can
  // fail here.
  if (!networkCapsuleClocksCoherent(deadline, c->DeadlineUptimeNanos, now, clock->UptimeNanos)) {
    return base::Fail(ErrCapsuleClocks);
  }
  // Without an expected generation, any well-formed one is accepted; with one, a capsule replaced
  // since that value was taken is refused.
  if (expected && c->Generation != *expected) return base::Fail(ErrCapsuleGeneration);
  if (!installerProcessMatches(c->InstallerPID, c->InstallerStart)) return base::Fail(ErrCapsuleInstaller);
  // A commit must be a direct child of the installer; an apply may have another parent.
  if (!apply && static_cast<std::int64_t>(::getppid()) != c->InstallerPID) return base::Fail(ErrCommitNotInstaller);
  if (auto ok = requireActiveNetworkWatchdog(nodeName, c->Generation, apply); !ok) return base::Fail(ok.error());
  return validatedNetworkCapsule{c->Generation, c->BootID, deadline, c->DeadlineUptimeNanos};
}

// Gives the wall time at which the remaining uptime runs out, capped at the capsule's deadline. If
// the wall clock has fallen 1 s behind with 120 s of uptime left, the result is 1 s before the
// deadline; if it has run 1 s ahead, the cap holds.
base::Result<firewall::Time> rollbackBound(const validatedNetworkCapsule& capsule, const firewall::WallClock& wall) {
  auto pair = firewall::readClockPair(wall);
  // Uptime starts again at each boot, so the stored deadline means nothing under another boot ID
  // and must not be compared.
  if (!pair || pair->Boot.BootID != capsule.BootID ||
      !networkCapsuleClocksCoherent(capsule.Deadline, capsule.DeadlineUptimeNanos, pair->Wall, pair->Boot.UptimeNanos)) {
    return base::Fail(ErrClockChanged);
  }
  const firewall::Time now = pair->Wall;
  const firewall::Time t = now + std::chrono::nanoseconds(capsule.DeadlineUptimeNanos - pair->Boot.UptimeNanos);
  return std::min(t, capsule.Deadline);
}

}  // namespace korvane::app::hub
