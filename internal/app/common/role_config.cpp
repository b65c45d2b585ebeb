/*
 * Loads a configuration in three steps, a bounded read, a decode and a role check, so a caller
 * gets either the raw bytes with their record or the first error met.
 */
#include "internal/app/common/role_config.hpp"

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace korvane::app::common {

base::Result<RoleConfig> LoadRoleConfig(std::string_view path, std::string_view binaryRole) {
  auto raw = ReadRegularBounded(path, static_cast<std::int64_t>(config::kMaxConfigBytes));
  if (!raw) return base::Fail(raw.error());
  auto cfg = config::Decode(*raw);
  if (!cfg) return base::Fail(cfg.error());
  // Only the exact name "edge" selects "kharej"; "hub" and any other text are held to "iran".
  const std::string_view required = binaryRole == "edge" ? "kharej" : "iran";
  if (cfg->Node.Role != required) {
    return base::Fail(base::Errorf("app: {} binary refuses config for role {}", binaryRole, base::Quote(cfg->Node.Role)));
  }
  return RoleConfig{std::move(*raw), std::move(*cfg)};
}

std::string ConfigHash(std::string_view raw) { return base::Sha256Hex(raw); }

}  // namespace korvane::app::common
