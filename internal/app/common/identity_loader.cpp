/*
 * Places the public key beside the private one and leaves the work to identity::LoadOrGenerate.
 */
#include "internal/app/common/identity_loader.hpp"

namespace korvane::app::common {

base::Result<identity::NodeIdentity> LoadOrCreateIdentity(const std::string& privateKeyPath) {
  return identity::LoadOrGenerate(privateKeyPath, privateKeyPath + ".pub");
}

}  // namespace korvane::app::common
