// The hub's carrier material: one self-signed carrier certificate of the
// hub's node key that names the carrier server name. It is the hub's TLS
// server certificate on every carrier and the CA of every paired edge's client
// certificate, kept in transport.tls.certificate_file and
// transport.tls.ca_file (one file or two with the same certificate).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::hub {

// Stored carrier certificate files are read up to this many bytes.
inline constexpr std::int64_t kMaxCarrierCertificateFileBytes = 65536;

// The DER of the one CERTIFICATE block in the file, or nullopt when the file
// does not exist. A link, a directory, a file with two blocks or none is an
// error, never an absent file.
base::Result<std::optional<base::Bytes>> readCarrierCertificateIfPresent(std::string_view path);

// Makes sure the hub carrier certificate exists in the configured files and
// returns its DER: a present file is reused (never rewritten, and refused
// when it is not valid for this key, name and time), an absent one is filled
// from its present twin, and when both are absent one new certificate goes
// into both. Files are created only where nothing exists: when another
// process creates one first, its certificate is read and used, so concurrent
// runs end with one certificate that both files hold. It works under the
// node's credentials lock (identity::LockCredentials), and sweeps there the
// temporary files of writes to these two files that were killed. `created`,
// when given, gets the path of each file this call created.
base::Result<base::Bytes> ensureHubCarrierMaterial(const identity::NodeIdentity& node,
                                                   std::string_view advertisedEndpoint,
                                                   std::chrono::system_clock::time_point now,
                                                   const config::Config& cfg,
                                                   std::vector<std::string>* created = nullptr);

// The edge carrier certificate for a proven edge key and a new pair ID, under
// the hub carrier certificate that the consumed token record carries.
base::Result<base::Bytes> issueEdgeCarrierCertificate(const identity::NodeIdentity& node,
                                                      const identity::PublicKey& edgePublicKey,
                                                      std::string_view pairID,
                                                      std::chrono::system_clock::time_point now,
                                                      const pairing::Record& record);

namespace testing {
// Runs inside ensureHubCarrierMaterial after the files were looked at and
// before the first absent one is written; tests use it to be another run.
extern void (*carrierMaterialBeforeStoreHook)();
}  // namespace testing

}  // namespace korvane::app::hub
