// Loading the node identity, creating it only when the key file is absent.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/identity/identity.hpp"

namespace korvane::app::common {

// Loads the private key file at `privateKeyPath`. Only when that fails because
// the file does not exist is a new key pair generated (public key at the same
// path plus ".pub"); when another process creates the key meanwhile, its key
// is loaded. Any other load failure is returned unchanged and the existing
// file is left alone. Loading and making are one step for every command
// (identity::LoadOrGenerate): none loads a key that its maker may still
// take back.
base::Result<identity::NodeIdentity> LoadOrCreateIdentity(const std::string& privateKeyPath);

}  // namespace korvane::app::common
