/*
 * Prints the version, checks a configuration file and turns a command's outcome into an exit code.
 * The first two write their result to the caller's writer and hand failures back as errors;
 * WriteCommandError is where an error becomes text and a number. The policy that CancelPolicyFor
 * derives from a command's name decides there whether an interrupt counts as success.
 */
#include "internal/app/common/commands.hpp"

#include <fmt/format.h>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/catalog.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/base/context.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/cli/text.hpp"
#include "internal/platform/build_info.hpp"

namespace korvane::app::common {

base::Result<void> PrintVersion(std::string_view binaryRole, bool json, cli::Writer& out) {
  const platform::BuildInfo info = platform::CurrentBuildInfo();
  if (json) {
    return cli::WriteJSON(out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("role").String(binaryRole);
      // The build info is JSON text already, so it goes in raw; written as a string it would be
      // quoted instead of nesting as an object.
      w.Key("build").Raw(platform::BuildInfoJSON(info));
      w.EndObject();
    });
  }
  return out.Write(fmt::format("Korvane {} {} ({}/{}, {})\n", binaryRole, info.Version, info.OS, info.Arch,
                               info.ToolchainVersion));
}

base::Result<RoleConfig> LoadServableConfig(std::string_view path, std::string_view binaryRole) {
  auto loaded = LoadRoleConfig(path, binaryRole);
  // Loading comes first because the serve check works on the decoded Config.
  if (!loaded) return base::Fail(loaded.error());
  // A configuration is valid when serve would take it, not only its schema.
  if (auto serve = CheckServeSettings(binaryRole, loaded->Config); !serve) return base::Fail(serve.error());
  return loaded;
}

base::Result<void> ValidateConfig(std::string_view path, std::string_view binaryRole, std::string_view lang,
                                  bool json, cli::Writer& out) {
  // Nothing is written before this succeeds, so a refused file leaves the output empty in both
  // formats.
  auto loaded = LoadServableConfig(path, binaryRole);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  if (json) {
    return cli::WriteJSON(out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("binary_role").String(binaryRole);
      w.Key("node_role").String(cfg.Node.Role);
      w.Key("schema_version").Int(cfg.SchemaVersion);
      w.Key("valid").Bool(true);
      w.EndObject();
    });
  }
  return out.Write(CatalogText("config_valid", lang) + "\n");
}

CancelPolicy CancelPolicyFor(std::string_view commandName) {
  if (commandName == "serve" || commandName == "pair-listen") return CancelPolicy::NormalStop;
  return CancelPolicy::Failure;
}

int WriteCommandError(std::string_view role, const cli::IO& streams, const std::optional<base::Error>& err,
                      bool parseFailed, std::string_view lang, CancelPolicy policy) {
  if (!err) return kExitOK;
  const cli::IO io = streams.Normalize();
  // Nothing is left to report a failure of the error stream itself to.
  (void)io.Err->Write(fmt::format("Error: {}\n", err->Message()));
  // Tested before the cancel policy, so a parse failure exits with 2 even for a command whose
  // cancellation is a normal stop.
  if (parseFailed || cli::IsUsageError(*err)) {
    (void)io.Err->Write(cli::Usage(role, lang));
    return kExitUsage;
  }
  if (base::Is(*err, ErrEasyPrerequisitesIncomplete)) return kExitUsage;
  // base::Is looks through wrapping, so Canceled wrapped by "serve" still gives 0, while
  // DeadlineExceeded falls through to 1.
  if (policy == CancelPolicy::NormalStop && base::Is(*err, base::Canceled)) return kExitOK;
  return kExitFailure;
}

}  // namespace korvane::app::common
