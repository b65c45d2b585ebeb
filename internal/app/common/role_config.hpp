// Loading the configuration of the running program, and its digest.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::common {

// The configuration file as read (its exact bytes, for ConfigHash) and its
// decoded, validated record.
struct RoleConfig {
  std::string Raw;
  config::Config Config;
};

// Reads the file with ReadRegularBounded(path, 1048576), decodes and validates
// it, and refuses a node.role that belongs to the other program: the binary
// role "edge" requires "kharej", any other binary role "iran"
// ("app: <binary role> binary refuses config for role \"<node.role>\"").
// Read and decode errors are returned unchanged.
base::Result<RoleConfig> LoadRoleConfig(std::string_view path, std::string_view binaryRole);

// SHA-256 of the raw configuration bytes, 64 lower-case hexadecimal characters.
std::string ConfigHash(std::string_view raw);

}  // namespace korvane::app::common
