// The `doctor` command of both programs: a fixed list of read-only checks on
// the configuration and the node's files, and the report it prints. Doctor
// never starts anything and never writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::common {

inline constexpr std::string_view kCheckOK = "ok";
inline constexpr std::string_view kCheckFail = "fail";

struct DoctorCheck {
  std::string Name;    // name
  std::string Status;  // status: "ok" or "fail"
  std::string Detail;  // detail; left out when empty
};

struct DoctorReport {
  std::int64_t SchemaVersion = 1;     // schema_version
  std::string Role;                   // role: the binary role
  bool Healthy = true;                // healthy: no check failed
  std::vector<DoctorCheck> Checks;    // checks
  std::chrono::system_clock::time_point GeneratedAt{};  // generated_at

  // Appends a check; a failed one makes the report unhealthy.
  void Add(std::string name, bool ok, std::string detail);
  void WriteJSON(base::JsonWriter& w) const;
};

struct Diagnosis {
  // The loaded configuration; none when the configuration check failed.
  std::optional<config::Config> Config;
  DoctorReport Report;
};

// Runs the checks for the binary role. Never fails: every problem is a
// failed check. Besides the fixed checks, a failed `runtime_status` check is
// added when the stored status says a serve runs but none holds the node.
Diagnosis Diagnose(std::string_view configPath, std::string_view binaryRole);

// Prints the report as text in `lang`, or as JSON; returns the first write error.
base::Result<void> PrintDoctor(std::string_view lang, bool json, cli::Writer& out, const DoctorReport& report);

}  // namespace korvane::app::common
