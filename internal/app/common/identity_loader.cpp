#include "internal/app/common/identity_loader.hpp"

#include "internal/base/system_error.hpp"

namespace korvane::app::common {

base::Result<identity::NodeIdentity> LoadOrCreateIdentity(const std::string& privateKeyPath) {
  identity::SweepKeyTemporaries(privateKeyPath);
  auto loaded = identity::Load(privateKeyPath);
  if (loaded) return loaded;
  if (!base::IsNotExist(loaded.error())) return loaded;
  return identity::Generate(privateKeyPath, privateKeyPath + ".pub");
}

}  // namespace korvane::app::common
