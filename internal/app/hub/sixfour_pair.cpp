/*
 * Gathers the completed pair and everything tied to it, and refuses when the stored record no
 * longer fits the node key or the current configuration. loadHubSixFourPair runs the serve
 * preflight, takes the pair ID from the command or from selectHubSixFourPair, reads and validates
 * the record, then checks the forwarding policy and the routed address before it builds the store.
 * The order matters: the record is checked against the key hash from the preflight, and the policy
 * against the record. requireSameHubIPv4 repeats the address check later, since the route can
 * change after loading.
 */
#include "internal/app/hub/sixfour_pair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/serve.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::app::hub {

namespace {

base::Error pairFault(std::string_view text) { return base::Error(std::string(text)); }

// Upper-case digits are refused because loadHubSixFourPair compares this hash directly with a
// freshly computed one, where a difference in letter case alone would read as a different policy.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Up to `limit` entry names of the open directory, in directory order;
// "." and ".." are not entries. `failed` tells whether reading stopped on an
// error. The descriptor is handed over to the stream and closed with it.
std::vector<std::string> readEntries(base::UniqueFd dir, std::size_t limit, bool& failed) {
  std::vector<std::string> names;
  failed = false;
  // fdopendir takes the descriptor over only when it succeeds. On failure `dir` still owns it and
  // closes it on return; after success release() keeps it from being closed twice.
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) {
    failed = true;
    return names;
  }
  (void)dir.release();
  while (names.size() < limit) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno has to be zero before each call to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace

// Nothing is checked while copying, so the record has to be validated first, as loadHubSixFourPair
// does.
sixfour::PairBinding hubPairBinding(const common::storedPairMetadata& record) {
  sixfour::PairBinding b;
  b.V = 1;
  b.PairID = record.PairID;
  b.HubKeyHash = record.HubKeyHash;
  b.EdgeKeyHash = record.EdgeKeyHash;
  b.Features = record.Features;
  b.HubCarrierCertificateHash = record.HubCarrierCertificateHash;
  b.ForwardingPolicyHash = record.ForwardingPolicyHash;
  return b;
}

base::Result<std::string> selectHubSixFourPair(const config::Config& cfg) {
  const std::string root = common::HubPairsRoot(cfg.Node.StateDir);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(pairFault("hub app: completed pair directory is unavailable"));
  }
  // The flags repeat the lstat check at the moment of opening: if the path has become a link or a
  // file since, open fails with ELOOP or ENOTDIR and gives the same message as above.
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return base::Fail(pairFault("hub app: completed pair directory is unavailable"));
    return base::Fail(base::SystemError("open", root, err));
  }
  // readEntries consumes `dir`. The duplicate keeps the same directory open for the fstatat calls
  // below, so names are looked up where they were listed even if the path is renamed meanwhile.
  base::UniqueFd probe(::dup(dir.get()));
  if (!probe.ok()) return base::Fail(base::SystemError("dup", root, errno));
  bool failed = false;
  // Asking for one entry over the bound makes an overflow visible: 256 names pass, 257 are
  // refused. Stray names count too, as they are filtered out only afterwards.
  const auto names = readEntries(std::move(dir), kMaxSixFourPairEntries + 1, failed);
  if (names.empty()) return base::Fail(pairFault("hub app: no completed pair is available for 6to4"));
  if (names.size() > kMaxSixFourPairEntries) {
    return base::Fail(pairFault("hub app: pair enumeration exceeded its bound; select --pair-id explicitly"));
  }
  std::string chosen;
  for (const auto& name : names) {
    if (!common::ValidStoredPairID(name)) continue;  // temporary directories and stray names
    struct stat entry {};
    // A valid ID on a link or a plain file ends the selection instead of being skipped.
    if (::fstatat(probe.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) {
      return base::Fail(pairFault("hub app: pair candidate is not a real directory"));
    }
    // A second candidate is an error, so the result does not depend on directory order.
    if (!chosen.empty()) return base::Fail(pairFault("hub app: multiple pairs are available; select --pair-id explicitly"));
    chosen = name;
  }
  if (chosen.empty()) return base::Fail(pairFault("hub app: no completed pair is available for 6to4"));
  return chosen;
}

base::Result<void> requireSameHubIPv4(std::string_view expected, const AddressSource& source) {
  // A failed lookup, a non-public address and a changed one share one error. The comparison is by
  // text, so `expected` must have the form String() gives, as PublicIPv4 does.
  auto ip = selectedLocalIPv4(source);
  if (!ip || !safePublicIPv4(*ip) || ip->String() != expected) {
    return base::Fail(pairFault("hub app: routed public IPv4 changed after the 6to4 pair was loaded"));
  }
  return {};
}

base::Result<hubSixFourPair> loadHubSixFourPair(const cli::Command& cmd, const AddressSource& source) {
  // The phases sign with the key the pair was made with: a missing key is an
  // error here, never a reason to make a new one.
  cli::Command preflight;
  preflight.ConfigPath = cmd.ConfigPath;
  auto p = preflightServe(preflight, NodeKeyMode::LoadExisting);
  if (!p) return base::Fail(p.error());

  hubSixFourPair out;
  out.Config = std::move(p->config);
  out.HubKeyHash = p->admission.HubKeyHash;
  out.Identity = std::move(p->admission.HubIdentity);

  std::string pairID = cmd.PairID;
  if (pairID.empty()) {
    auto chosen = selectHubSixFourPair(out.Config);
    if (!chosen) return base::Fail(chosen.error());
    pairID = std::move(*chosen);
  }
  // Checked for a scanned ID as well as for one from the command, before it is used to find files
  // under the pairs directory.
  if (!common::ValidStoredPairID(pairID)) return base::Fail(pairFault("hub app: invalid 6to4 pair ID"));

  // The pair's files as carrier admission reads them (its ledger included):
  // a pair admission refuses is not one to sign for.
  auto pair = common::readPairFiles(common::HubPairsRoot(out.Config.Node.StateDir), pairID);
  if (!pair) return base::Fail(base::WrapPrefix("hub app: read completed 6to4 pair metadata", pair.error().Why));
  const common::storedPairMetadata* record = &pair->Record;
  if (auto v = common::validateStoredPairMetadata(pairID, out.HubKeyHash, *record); !v) return base::Fail(v.error());
  if (!lowerHex64(record->ForwardingPolicyHash)) {
    return base::Fail(pairFault("hub app: completed 6to4 pair forwarding-policy binding is invalid"));
  }

  out.Binding = hubPairBinding(*record);
  // The hash is dropped; the call makes a binding that cannot be hashed fail here.
  if (auto h = out.Binding.Hash(); !h) return base::Fail(h.error());

  auto policy = common::PairForwardingPolicy(out.Config.Forwarding);
  if (!policy) return base::Fail(policy.error());
  auto policyHash = pairing::ForwardingPolicyHash(*policy);
  // The policy is derived anew from the current configuration, so a forwarding change made after
  // pairing is caught here. A hash that cannot be computed counts as a difference.
  if (!policyHash || *policyHash != record->ForwardingPolicyHash) {
    return base::Fail(pairFault("hub app: active forwarding policy differs from the completed pair binding"));
  }
  out.Policy = std::move(*policy);

  auto ip = selectedLocalIPv4(source);
  if (!ip) return base::Fail(ip.error());
  if (!safePublicIPv4(*ip)) {
    return base::Fail(pairFault("hub app: 6to4 requires the exact public IPv4 of the routed local address"));
  }
  out.PublicIPv4 = ip->String();

  auto store = sixfourstate::Store::New(out.Config, sixfourstate::TrustAnchor{out.HubKeyHash, ""});
  if (!store) return base::Fail(store.error());
  out.Store = std::move(*store);
  return out;
}

}  // namespace korvane::app::hub
