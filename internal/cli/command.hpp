// The command-line grammar shared by korvane-hub and korvane-edge.
//
// Parse turns the arguments after the program name into one Command record
// or a usage error. It checks form only (presence, bounds, character sets,
// absolute paths); it opens no file and reads nothing but KORVANE_LANG.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::cli {

// "hub" or "edge".
using Role = std::string_view;
inline constexpr Role kRoleHub = "hub";
inline constexpr Role kRoleEdge = "edge";

inline constexpr std::string_view kDefaultHubConfigPath = "/etc/korvane/hub.toml";
inline constexpr std::string_view kDefaultEdgeConfigPath = "/etc/korvane/edge.toml";

// The default configuration path of a role.
std::string defaultConfigPath(Role role);

// One parsed command line. Texts are empty, flags false and durations zero
// unless the command sets them.
struct Command {
  std::string Name;            // normalised command name ("serve", "pair-join", "sixfour-context", ...)
  std::string Instance;        // network recover/expire/remove
  std::string ConfigPath;
  std::string PlanFile;
  std::string ApprovalFile;
  std::string ActivationFile;
  std::string JournalPath;     // empty: the instance's own journal
  bool JSON = false;
  std::string Lang;            // "en" or "fa"
  std::string Endpoint;
  std::string Transport;
  std::string HubKeyHash;
  std::string PolicyHash;
  std::string HubCAHash;
  std::string ListenAddress;
  std::string TokenFile;
  std::string TokenID;
  std::string PairID;
  std::string TXID;
  std::string ClaimsFile;
  std::string PrepareFile;
  std::string PreparedFile;
  std::string DecisionFile;
  std::string FinalReceiptFile;
  std::string OutputFile;
  bool DryRun = false;
  bool IPv6 = false;
  std::chrono::nanoseconds TTL{0};
  std::chrono::nanoseconds Timeout{0};
  std::vector<std::string> Features;  // sorted, without repeats

  bool operator==(const Command&) const = default;
};

// Command-line misuse. The error's text is the message; IsUsageError
// recognises it also when another error wraps it.
base::Error UsageError(std::string message);
bool IsUsageError(const base::Error& err);

// Parses `args` (without the program name) for `role`. Every failure is a
// usage error.
base::Result<Command> Parse(Role role, std::span<const std::string> args);

}  // namespace korvane::cli
