// Running plan commands, and what a runner can tell about the live kernel.
//
// A Runner executes one plan Command. The transaction asks at run time
// which of the optional capabilities a runner has (Inspector,
// OperationInspector, PreflightInspector) and whether it carries the
// production marker, which makes the transaction insist on the inspections.
// ExecRunner, the production runner, has them all: it runs `ip` and `nft`
// from trusted system paths with a fixed environment and a time limit, and
// reads the live state back with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::firewall {

// "network resource already exists": a check found the resource that the
// operation would own, or an add collided with it. Tested by identity.
extern const base::Error ErrNetworkResourceAlreadyExists;

// The live state of a plan or an operation.
enum ResourceState : std::uint8_t {
  ResourceAbsent = 1,    // none of the inspected resources exists
  ResourceExact = 2,     // every one exists exactly as planned
  ResourceConflict = 3,  // partly present, different, or overlapped by foreign state
};

struct RunOptions {
  // The command undoes a legacy journal: an input-less nft command may name
  // a readable legacy table.
  bool LegacyDelete = false;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<void> Run(const base::Context& ctx, const Command& command, RunOptions options) = 0;
  base::Result<void> Run(const base::Context& ctx, const Command& command) { return Run(ctx, command, RunOptions{}); }
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual base::Result<ResourceState> Inspect(const base::Context& ctx, const Plan& plan) = 0;
};

class OperationInspector {
 public:
  virtual ~OperationInspector() = default;
  virtual base::Result<ResourceState> InspectOperation(const base::Context& ctx, const Operation& operation) = 0;
};

class PreflightInspector {
 public:
  virtual ~PreflightInspector() = default;
  virtual base::Result<void> Preflight(const base::Context& ctx, const Plan& plan) = 0;
};

// Names, for the operator, the live state that makes a plan's inspection a
// conflict when it lies outside the plan (another program's policy rule);
// empty when there is nothing to name or it cannot tell.
class ConflictDescriber {
 public:
  virtual ~ConflictDescriber() = default;
  virtual std::string DescribeConflict(const base::Context& ctx, const Plan& plan) = 0;
  // The same for one operation whose inspection found its object changed:
  // what differs and how to clear it by hand.
  virtual std::string DescribeOperationConflict(const base::Context&, const Operation&) { return {}; }
};

// The marker of a runner that acts on the real system.
class productionNetworkRunner {
 public:
  virtual ~productionNetworkRunner() = default;
};

template <typename Capability>
Capability* runnerCapability(Runner& runner) {
  return dynamic_cast<Capability*>(&runner);
}
inline bool isProductionRunner(Runner& runner) { return runnerCapability<productionNetworkRunner>(runner) != nullptr; }

// How long one tool may run before it is stopped (SIGTERM to its process
// group, SIGKILL a second later) and its step fails.
inline constexpr std::chrono::seconds kToolTimeLimit{10};
// Output kept of each stream of a tool run; the inspection's bound on both
// streams together.
inline constexpr std::size_t kToolOutputBytes = 65536;

class ExecRunner final : public Runner,
                         public Inspector,
                         public OperationInspector,
                         public PreflightInspector,
                         public ConflictDescriber,
                         public productionNetworkRunner {
 public:
  using Runner::Run;
  base::Result<void> Run(const base::Context& ctx, const Command& command, RunOptions options) override;
  base::Result<ResourceState> Inspect(const base::Context& ctx, const Plan& plan) override;
  base::Result<ResourceState> InspectOperation(const base::Context& ctx, const Operation& operation) override;
  base::Result<void> Preflight(const base::Context& ctx, const Plan& plan) override;
  std::string DescribeConflict(const base::Context& ctx, const Plan& plan) override;
  std::string DescribeOperationConflict(const base::Context& ctx, const Operation& operation) override;
};

// The tool's path: /usr/sbin/<tool>, else /usr/bin/<tool>, whichever first is
// a regular file (not a link) owned by root:root, not group- or
// other-writable, with one hard link. "trusted <tool> executable not found".
base::Result<std::string> trustedToolPath(std::string_view tool);

// The environment of every tool: exactly these three variables.
const std::vector<std::string>& trustedToolEnvironment();

// An inspection run: the trusted tool with `args`, no input, both output
// streams together bounded to kToolOutputBytes. The output is returned
// beside the error, so that absence answers can still be read from a failed
// run; reaching the bound is itself the error.
struct TrustedOutput {
  std::string Output;
  std::optional<base::Error> Err;
};
TrustedOutput trustedOutput(const base::Context& ctx, std::string_view tool, const std::vector<std::string>& args);

// Recognisers of the tools' answers.
bool isAbsentDeleteOutput(const Command& command, std::string_view output);
bool nftCommandTableNotFound(const Command& command, std::string_view output);
bool nftTableNotFoundOutput(std::string_view output, std::string_view verb, std::string_view family,
                            std::string_view table);

}  // namespace korvane::firewall
