#include "internal/app/common/identity_loader.hpp"

#include "internal/identity/system_error.hpp"

namespace korvane::app::common {

base::Result<identity::NodeIdentity> LoadOrCreateIdentity(const std::string& privateKeyPath) {
  auto loaded = identity::Load(privateKeyPath);
  if (loaded) return loaded;
  if (!identity::IsNotExist(loaded.error())) return loaded;
  return identity::Generate(privateKeyPath, privateKeyPath + ".pub");
}

}  // namespace korvane::app::common
