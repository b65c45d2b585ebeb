/*
 * Carries out the hub's network subcommands on top of the firewall transaction functions. Apply
 * checks the activation capsule, plan, approval and deadlines, then leaves a new transaction
 * pending; commit makes a pending one permanent, and restore reconciles a committed one with the
 * present configuration. Recover, expire and remove share one path that works from the instance
 * named on the command line instead of the configuration. The commands meet through the instance's
 * journal file, whose path is derived from the instance name, and all of them require effective
 * root before anything else.
 */
#include "internal/app/hub/network_commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/app/common/full_port_plan.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/app/hub/network_capsule.hpp"
#include "internal/app/hub/local_ipv4.hpp"
#include "internal/app/hub/network_checks.hpp"
#include "internal/base/json.hpp"
#include "internal/base/system_error.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/config/config.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/json_fields.hpp"
#include "internal/firewall/transaction.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

// A replaceable clock, read by apply, commit and restore. Recover, expire and remove, and the step
// in apply that detaches the transaction, call firewall::nowUTC directly, so replacing this does
// not move their time.
std::function<firewall::Time()> networkNow = firewall::nowUTC;

namespace {

const base::Error ErrJournalInstance("hub app: network journal instance is invalid");
const base::Error ErrJournalPath("hub app: network journal path is not the exact instance-owned path");
const base::Error ErrPlanMalformed("hub app: exact network plan JSON is malformed");
const base::Error ErrPlanTrailing("hub app: exact network plan has trailing data");
// Returned for two different mismatches in apply: the plan's instance or configuration hash, and
// its operations compared with a freshly built plan.
const base::Error ErrPlanBound("hub app: exact network plan is bound to another instance or configuration");
const base::Error ErrApprovalContent("hub app: approval file does not contain the exact full plan hash");
const base::Error ErrApprovalExpired("hub app: exact network approval has expired");
const base::Error ErrCover(
    "hub app: plan and approval must cover the full installer rollback deadline before network mutation");
const base::Error ErrDeadlineChanged("hub app: network activation deadline changed during apply");
const base::Error ErrStaleJournal(
    "hub app: non-full-port mode refuses to start while a Korvane network journal exists; remove the exact prior policy "
    "first");

// 2 MiB, that is 2 * 1024 * 1024 bytes.
constexpr std::int64_t kMaxPlanFileBytes = 2097152;
constexpr std::int64_t kMaxApprovalBytes = 256;

std::shared_ptr<firewall::Runner> productionRunner() { return std::make_shared<firewall::ExecRunner>(); }

base::Result<common::RoleConfig> loadHubConfig(const cli::Command& cmd) { return common::LoadRoleConfig(cmd.ConfigPath, "hub"); }

base::Result<void> requireFullPort(const common::RoleConfig& rc, std::string_view command) {
  if (rc.Config.Forwarding.Mode != "full_port") {
    return base::Fail(base::Errorf("hub app: network {} requires forwarding.mode=full_port", command));
  }
  return {};
}

// Undoes a transaction whose apply succeeded but whose command failed after
// it, without letting the command's cancellation cut the undo short. A failed
// undo leaves the interception live, so it is reported beside the failure
// (on the lines after it).
base::Error rollBackAfter(firewall::Transaction& tx, base::Error failure) {
  // Uses a background context because `ctx` may already be cancelled, possibly being the very
  // reason for the failure.
  auto rolled = tx.Rollback(base::Context::Background());
  if (rolled) return failure;
  return *base::Join({std::move(failure), firewall::wrapOptionalError("rollback network apply", rolled.error())});
}

// Full-port forwarding needs a public IPv4 address assigned locally (not one
// behind a provider's NAT).
// Full-port interception only makes sense on an address assigned here, not
// behind a provider's NAT.
base::Result<void> requirePublicIPv4ForFullPort() { return requirePublicLocalIPv4(routedLocalIPv4); }

}  // namespace

// The requested path can confirm the derived one but not replace it: an empty request selects the
// derived path, and any other must equal it after cleaning. The instance name is checked first
// because it becomes part of a file name.
base::Result<std::string> exactNetworkJournal(std::string_view instance, std::string_view requested) {
  if (!firewall::isInstanceName(instance)) return base::Fail(ErrJournalInstance);
  std::string path = std::string(kNetworkJournalDirectory) + "/" + std::string(instance) + ".json";
  if (!requested.empty() && transactionlock::CleanPath(requested) != path) return base::Fail(ErrJournalPath);
  return path;
}

// Reads the plan in stages: bounded bytes, exactly one JSON document, decoding, then validation at
// `now`. The caller passes the time so that it can judge expiry by the same instant afterwards.
base::Result<firewall::Plan> readExactNetworkPlan(std::string_view path, firewall::Time now) {
  auto bytes = common::ReadOwnPrivateBounded(path, kMaxPlanFileBytes);
  if (!bytes) return base::Fail(bytes.error());
  auto parsed = firewall::parseOneJSONDocument(*bytes, ErrPlanMalformed, ErrPlanTrailing);
  if (!parsed) return base::Fail(parsed.error());
  auto plan = firewall::DecodePlan(*parsed);
  // Well-formed JSON that does not decode as a plan gets the same error as broken JSON; the
  // decoder's own reason is not passed on.
  if (!plan) return base::Fail(ErrPlanMalformed);
  if (auto ok = firewall::Validate(*plan, now); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "hub app: exact network plan validation: {}", ok.error()));
  }
  return plan;
}

bool approvalFileMatches(std::string_view content, std::string_view planHash) {
  // The comparison is byte for byte, so a missing final newline, a CRLF ending or an extra space
  // is a refusal. For a hash "ab" the file must be the 9 bytes "APPLY ab" and a newline.
  return content == "APPLY " + std::string(planHash) + "\n";
}

base::Result<void> requireNetworkJournalPairAbsent(std::string_view journalPath) {
  // The journal and its ".restore" companion are both looked for, because either one alone shows
  // that an earlier policy may still be around.
  for (const std::string& path : {std::string(journalPath), std::string(journalPath) + ".restore"}) {
    struct stat st {};
    // lstat also finds a symbolic link whose target is gone, so such a leftover counts as present.
    if (::lstat(path.c_str(), &st) == 0) return base::Fail(ErrStaleJournal);
    // Only ENOENT proves absence. Another failure, such as a denied directory, leaves the question
    // open and therefore stops the command.
    if (errno != ENOENT) {
      const base::Error cause = base::SystemError("lstat", path, errno);
      return base::Fail(base::Wrapf(cause, "hub app: inspect stale network journal {}: {}", path, cause));
    }
  }
  return {};
}

base::Result<void> writeNetworkLifecycleResult(cli::Writer& out, bool json, std::string_view action, bool changed,
                                               std::string_view journalPath) {
  if (json) {
    return cli::WriteJSON(out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("action").String(action);
      w.Key("changed").Bool(changed);
      w.Key("journal").String(journalPath);
      w.EndObject();
    });
  }
  return out.Write(fmt::format("Korvane network transaction {} (changed={}).\n", action, changed));
}

// Goes through all checks of capsule, address, plan and approval before firewall::Apply, so a
// refusal up to that point has no transaction to undo. After it, a failure while a new transaction
// is being finished goes through rollBackAfter. The capsule is read once before and once after the
// change, and both readings must agree.
base::Result<void> runNetworkApply(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  if (auto ok = requireNetworkRoot(); !ok) return ok;
  auto rc = loadHubConfig(cmd);
  if (!rc) return base::Fail(rc.error());
  if (auto ok = requireFullPort(*rc, "apply"); !ok) return ok;
  const std::string& node = rc->Config.Node.Name;
  auto first = validateNetworkActivationCapsule(cmd.ActivationFile, node, std::nullopt, false, true, networkNow);
  if (!first) return base::Fail(first.error());
  if (auto ok = requirePublicIPv4ForFullPort(); !ok) return ok;
  auto journal = exactNetworkJournal(node, cmd.JournalPath);
  if (!journal) return base::Fail(journal.error());
  // One reading of the clock serves plan validation, the rebuilt plan, the approval and Apply, so
  // these steps cannot disagree about whether something has expired.
  const firewall::Time now = networkNow();
  auto plan = readExactNetworkPlan(cmd.PlanFile, now);
  if (!plan) return base::Fail(plan.error());
  if (plan->Instance != node || plan->ConfigHash != common::ConfigHash(rc->Raw)) return base::Fail(ErrPlanBound);
  // The identity and the configuration hash say which configuration the plan
  // claims to come from; only the operations say what it would do. A plan
  // edited by hand (and re-hashed) must not be applied: it could never be
  // restored from the configuration either.
  auto candidate = common::BuildFullPortPlan(rc->Raw, false, now, rc->Config);
  if (!candidate) return base::Fail(candidate.error());
  // Compares the operations rather than the whole plans, since the candidate is built at a
  // different time from the plan in the file.
  if (!firewall::networkOperationsEquivalent(plan->Operations, candidate->Operations)) return base::Fail(ErrPlanBound);
  auto approvalText = common::ReadOwnPrivateBounded(cmd.ApprovalFile, kMaxApprovalBytes);
  if (!approvalText) return base::Fail(approvalText.error());
  if (!approvalFileMatches(*approvalText, plan->Hash)) return base::Fail(ErrApprovalContent);
  // The approval is asked to last exactly as long as the plan has left: a plan expiring at 12:10
  // with `now` at 12:00 gives ten minutes. Zero or less means that the plan has run out.
  const auto validity = plan->ExpiresAt - now;
  if (validity < std::chrono::nanoseconds(1)) return base::Fail(ErrApprovalExpired);
  auto approval = firewall::Approve(*plan, now, validity);
  if (!approval) return base::Fail(approval.error());
  auto bound = rollbackBound(*first, networkNow);
  if (!bound) return base::Fail(bound.error());
  // Neither may end before the rollback bound, though ending at the same instant is accepted. With
  // a bound of 12:08, expiry at 12:10 passes; with 12:12 the command stops before any change.
  if (approval->ExpiresAt < *bound || plan->ExpiresAt < *bound) return base::Fail(ErrCover);

  auto tx = firewall::Apply(ctx, *approval, firewall::ApplyOptions{*plan, productionRunner(), *journal, *bound, now});
  // A failed Apply returns no transaction object, so there is nothing here to call Rollback on.
  if (!tx) return base::Fail(tx.error());
  const bool reused = (*tx)->ReusedCommitted();
  // ReusedChanged is consulted only for a reused transaction, so `reinstalled` implies `reused`;
  // the output below relies on that.
  const bool reinstalled = reused && (*tx)->ReusedChanged();
  // A reused transaction is already committed, so it has no activation to wait for. The second
  // capsule reading, the detach and their rollbacks are skipped, which also keeps a failure there
  // from undoing a committed policy.
  if (!reused) {
    // Apply takes time, during which the activation file may have changed. This reading is given
    // the generation of the first one, and the boot ID and both deadlines are compared below,
    // because the transaction was created with a bound derived from the first reading.
    auto second = validateNetworkActivationCapsule(cmd.ActivationFile, node, first->Generation, false, true, networkNow);
    if (!second) return base::Fail(rollBackAfter(**tx, second.error()));
    if (second->BootID != first->BootID || second->Deadline != first->Deadline ||
        second->DeadlineUptimeNanos != first->DeadlineUptimeNanos) {
      return base::Fail(rollBackAfter(**tx, ErrDeadlineChanged));
    }
    // Must succeed before the command reports success, as the transaction is meant to stay pending
    // after this process ends. If it fails, the change is rolled back instead of being left
    // without a proper pending state.
    if (auto detached = (*tx)->DetachPending(firewall::nowUTC()); !detached) {
      return base::Fail(rollBackAfter(
          **tx, base::Wrapf(detached.error(), "hub app: leave exact network transaction pending activation: {}",
                            detached.error())));
    }
  }

  // The cast drops fractions of a second, so for times after 1970 the reported deadline is never
  // later than the real one: 1700000000.9 is shown as 1700000000.
  const std::int64_t deadlineUnix =
      std::chrono::duration_cast<std::chrono::seconds>(first->Deadline.time_since_epoch()).count();
  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      // Three outcomes are possible: a new transaction gives applied=true and committed=false, an
      // untouched reuse gives false and true, and a reinstalled one gives true for both.
      w.Key("applied").Bool(!reused || reinstalled);
      w.Key("committed").Bool(reused);
      w.Key("journal").String(*journal);
      w.Key("plan_hash").String(plan->Hash);
      w.Key("reused").Bool(reused);
      w.Key("rollback_deadline_unix").Int(deadlineUnix);
      w.EndObject();
    });
  }
  // Has to come before the test of `reused`, which is also true here and would report that nothing
  // was mutated.
  if (reinstalled) {
    return io.Out->Write(fmt::format(
        "Exact committed network resources for plan {} had disappeared and were reinstalled from the committed journal.\n",
        plan->Hash));
  }
  if (reused) {
    return io.Out->Write(
        fmt::format("Exact committed network resources for plan {} were reused without mutation.\n", plan->Hash));
  }
  return io.Out->Write(fmt::format("Exact network plan {} applied and left pending activation health.\n", plan->Hash));
}

// Makes the pending transaction permanent without reading the plan or approval again. The journal
// path, the instance and the hash of the configuration as it is now are what CommitPending
// receives to identify it.
base::Result<void> runNetworkCommit(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  if (auto ok = requireNetworkRoot(); !ok) return ok;
  auto rc = loadHubConfig(cmd);
  if (!rc) return base::Fail(rc.error());
  if (auto ok = requireFullPort(*rc, "commit"); !ok) return ok;
  const std::string& node = rc->Config.Node.Name;
  auto capsule = validateNetworkActivationCapsule(cmd.ActivationFile, node, std::nullopt, true, false, networkNow);
  if (!capsule) return base::Fail(capsule.error());
  auto journal = exactNetworkJournal(node, cmd.JournalPath);
  if (!journal) return base::Fail(journal.error());
  auto changed = firewall::CommitPending(ctx, productionRunner(), *journal, node, common::ConfigHash(rc->Raw), networkNow());
  if (!changed) return base::Fail(changed.error());
  // A commit that changed nothing is still a success; the difference shows only in the `changed`
  // value.
  return writeNetworkLifecycleResult(*io.Out, cmd.JSON, "committed", *changed, *journal);
}

// Unlike apply and commit, this accepts every forwarding mode. In full_port mode it reconciles the
// committed journal with a plan built from the configuration; in the others it only confirms that
// no journal is left.
base::Result<void> runNetworkRestore(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  if (auto ok = requireNetworkRoot(); !ok) return ok;
  auto rc = loadHubConfig(cmd);
  if (!rc) return base::Fail(rc.error());
  const std::string& node = rc->Config.Node.Name;
  // Can only run after the configuration is loaded, because the expected unit name is derived from
  // the node name in it.
  if (auto ok = requireNetworkRestoreInvocation(node); !ok) return ok;
  auto journal = exactNetworkJournal(node, cmd.JournalPath);
  if (!journal) return base::Fail(journal.error());
  if (rc->Config.Forwarding.Mode == "full_port") {
    if (auto ok = requirePublicIPv4ForFullPort(); !ok) return ok;
    const firewall::Time now = networkNow();
    // The expected state comes from the configuration alone; no plan or approval file takes part
    // in a restore.
    auto candidate = common::BuildFullPortPlan(rc->Raw, false, now, rc->Config);
    if (!candidate) return base::Fail(candidate.error());
    auto result = firewall::ReconcileCommitted(ctx, productionRunner(), *journal, *candidate, now);
    if (result.Err) return base::Fail(*result.Err);
    return writeNetworkLifecycleResult(*io.Out, cmd.JSON, "verified-or-restored", result.Changed, *journal);
  }
  // A leftover journal is reported, not deleted, since taking the old policy away is the work of
  // `network remove`.
  if (auto ok = requireNetworkJournalPairAbsent(*journal); !ok) return ok;
  return writeNetworkLifecycleResult(*io.Out, cmd.JSON, "not-required", false, *journal);
}

namespace {

using LifecycleFn = firewall::LifecycleResult (*)(const base::Context&, std::shared_ptr<firewall::Runner>,
                                                  std::string_view, std::string_view, firewall::Time);

// `guard`, when given, may refuse the command after the journal is known
// and before anything is changed; what it returns is held until the
// transaction function has returned.
using LifecycleGuard = base::Result<transactionlock::Lock> (*)(std::string_view instance, const std::string& journal);

// Runs a transaction function for the instance given on the command line. The configuration is not
// loaded here, so recovery and expiry do not depend on a readable configuration file.
base::Result<void> runLifecycle(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd, LifecycleFn fn,
                                std::string_view action, LifecycleGuard guard = nullptr) {
  if (auto ok = requireNetworkRoot(); !ok) return ok;
  auto journal = exactNetworkJournal(cmd.Instance, cmd.JournalPath);
  if (!journal) return base::Fail(journal.error());
  // Starts out empty, so that releasing it below fits both cases: no guard at all, and a guard
  // that found nothing to lock.
  transactionlock::Lock held;
  if (guard != nullptr) {
    auto guarded = guard(cmd.Instance, *journal);
    if (!guarded) return base::Fail(guarded.error());
    held = std::move(*guarded);
  }
  auto result = fn(ctx, productionRunner(), *journal, cmd.Instance, firewall::nowUTC());
  // Released as soon as the transaction function has returned, before the result is examined, so
  // writing the output does not prolong the hold on the lock.
  held.Release();
  if (result.Err) return base::Fail(*result.Err);
  return writeNetworkLifecycleResult(*io.Out, cmd.JSON, action, result.Changed, *journal);
}

}  // namespace

base::Result<void> runNetworkRecover(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  // Passes no guard, so a running serve does not block recovery; the same goes for the expiry
  // command.
  return runLifecycle(ctx, io, cmd, firewall::Recover, "recovered");
}

base::Result<void> runNetworkExpire(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  return runLifecycle(ctx, io, cmd, firewall::RecoverExpired, "expired-recovery");
}

namespace {

// A running serve holds <state_dir>/serve.lock, as `status` reads it. The
// serve of an instance is known by the hub's configuration at its default
// path (the one the service unit and `korvane-hub serve` use) when that
// names the instance. Taking its full-port change away under it would
// leave it reporting healthy while every user meets a closed port, so the
// removal takes that very lock and holds it to its end: a serve running
// now refuses the removal, and one started meanwhile refuses to start, as
// beside another serve. Only a change to take makes the serve matter. A
// lock that cannot be taken for another reason could not be taken by a
// serve either.
base::Result<transactionlock::Lock> keepServeOffDuringRemoval(std::string_view instance, const std::string& journal) {
  struct stat st {};
  // Either file is enough to go on to the lock. When lstat finds neither, an empty lock is
  // returned and the removal proceeds without holding serve off.
  if (::lstat(journal.c_str(), &st) != 0 && ::lstat((journal + ".restore").c_str(), &st) != 0) {
    return transactionlock::Lock();
  }
  auto bytes = common::ReadRegularBounded(cli::kDefaultHubConfigPath, config::kMaxConfigBytes);
  // Without a readable configuration no serve can be linked to this instance, so the removal is
  // allowed instead of being blocked by a damaged file. The same holds for the conditions below.
  if (!bytes) return transactionlock::Lock();
  auto cfg = config::Decode(*bytes);
  // The order matters: `cfg` is dereferenced only after it is known to hold a value. An empty
  // state directory is excluded because the path below would become a lock file in the root
  // directory.
  if (!cfg || cfg->Node.Name != instance || cfg->Node.StateDir.empty()) return transactionlock::Lock();
  const std::string path =
      transactionlock::CleanPath(cfg->Node.StateDir + "/" + std::string(common::kServeLockFile));
  auto lock = transactionlock::Acquire(path);
  if (lock) return lock;
  // Only a lock held by someone else refuses the removal; other failures to acquire it lead to an
  // empty lock and let the removal continue.
  if (!base::Is(lock.error(), transactionlock::ErrTransactionActive)) return transactionlock::Lock();
  return base::Fail(base::Errorf(
      "hub app: network remove refuses while the serve of {} runs (it holds {}): without the change it would go on "
      "as healthy while every user meets a closed port; stop it first (systemctl stop korvane-hub, or Ctrl-C where "
      "korvane-hub serve runs by hand), then run network remove again; nothing was changed",
      instance, path));
}

}  // namespace

base::Result<void> runNetworkRemove(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  // The one lifecycle command with a guard: the lock it returns is held while RemoveCommitted
  // runs.
  return runLifecycle(ctx, io, cmd, firewall::RemoveCommitted, "removed", keepServeOffDuringRemoval);
}

}  // namespace korvane::app::hub
