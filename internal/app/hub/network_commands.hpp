// The hub's network commands: `network apply|commit|restore|recover|expire|
// remove`, each a thin, strict layer over the journaled network transaction.
// All six require root; apply and commit also the installer's activation
// capsule, restore its service unit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::app::hub {

inline constexpr std::string_view kNetworkJournalDirectory = "/var/lib/korvane/network";

// The clock apply, commit and restore take their current time from.
extern std::function<firewall::Time()> networkNow;

base::Result<void> runNetworkApply(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runNetworkCommit(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runNetworkRestore(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runNetworkRecover(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runNetworkExpire(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runNetworkRemove(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// "/var/lib/korvane/network/<instance>.json"; `requested` (may be empty) must
// clean to exactly that path.
base::Result<std::string> exactNetworkJournal(std::string_view instance, std::string_view requested);

// The operator's plan file: private, at most 2 MiB, strictly decoded, valid at `now`.
base::Result<firewall::Plan> readExactNetworkPlan(std::string_view path, firewall::Time now);

// The approval file's whole content must be "APPLY <plan hash>\n".
bool approvalFileMatches(std::string_view content, std::string_view planHash);

// Refuses when the journal or its restoration journal exists.
base::Result<void> requireNetworkJournalPairAbsent(std::string_view journalPath);

base::Result<void> writeNetworkLifecycleResult(cli::Writer& out, bool json, std::string_view action, bool changed,
                                               std::string_view journalPath);

}  // namespace korvane::app::hub
