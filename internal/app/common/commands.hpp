// The small commands both programs share (version, configuration check) and
// the one way a runner reports a command's failure.
#pragma once

#include <optional>
#include <string_view>

#include "internal/app/common/role_config.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::common {

// Process exit codes of both programs.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// "Korvane <role> <version> (<os>/<arch>, <toolchain>)", or with `json` the
// object {"role":..., "build":{...}}.
base::Result<void> PrintVersion(std::string_view binaryRole, bool json, cli::Writer& out);

// The configuration for the role as serve would take it: loaded and decoded
// (LoadRoleConfig) and its serve settings checked (CheckServeSettings). The
// first error is returned unchanged. `config validate` and `doctor` both
// judge a configuration by this, so neither passes a file serve refuses.
base::Result<RoleConfig> LoadServableConfig(std::string_view path, std::string_view binaryRole);

// Loads the configuration with LoadServableConfig (its error is returned
// unchanged) and confirms it: the catalog line "config_valid" in `lang`, or with `json` the
// object {binary_role, node_role, schema_version, valid}.
base::Result<void> ValidateConfig(std::string_view path, std::string_view binaryRole, std::string_view lang,
                                  bool json, cli::Writer& out);

// How the command's failure ends the process.
enum class CancelPolicy {
  // An interrupt is a failure like any other: a one-shot command that was cut
  // short must not look successful to the script or service manager that ran it.
  Failure,
  // An interrupt is how the operator ends the command (serve, pair listen).
  NormalStop,
};

// The policy of a command by its name: a normal stop for "serve" and
// "pair-listen", a failure for everything else.
CancelPolicy CancelPolicyFor(std::string_view commandName);

// Prints "Error: <message>" on io.Err and returns the exit code: 2 with the
// usage text of `role` in `lang` after it for a parse failure or a usage
// error; 2 for ErrEasyPrerequisitesIncomplete; 0 for a cancellation when the
// command's policy says it is a normal stop; else 1. No error returns 0 and
// prints nothing.
int WriteCommandError(std::string_view role, const cli::IO& io, const std::optional<base::Error>& err,
                      bool parseFailed, std::string_view lang, CancelPolicy policy);

}  // namespace korvane::app::common
