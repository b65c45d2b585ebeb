#include "internal/app/common/pair_ledger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <fmt/format.h>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/base/system_error.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

const base::Error ErrEdgeKeyNotRecorded("app: the carrier's edge key is not the one recorded for the pair");

std::string damagedPairWayOut() {
  return fmt::format(
      "restore it as a private 0600 file of the hub's user, or remove that pair directory and pair again ({})",
      kPairAgainSteps);
}

namespace {

// Places stay exact in every JSON reader.
constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;

base::Error ledgerInvalid() { return base::Error("hub app: completed pair ledger is invalid"); }

// "<path>: <reason>": which file a refusal is about.
base::Error about(std::string_view path, const base::Error& why) { return base::Wrapf(why, "{}: {}", path, why); }

std::string joinPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace

// ---- the ledger record -------------------------------------------------------

std::string pairLedger::Encode() const {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  w.Key("forwarding_policy");
  ForwardingPolicy.WriteJSON(w);
  w.Key("pair_id").String(PairID);
  w.Key("sequence").Uint(Sequence);
  w.EndObject();
  return w.Take();
}

base::Result<pairLedger> pairLedger::Decode(const nlohmann::ordered_json& value) {
  auto obj = base::StrictObject::From(value);
  if (!obj) return base::Fail(obj.error());
  pairLedger l;
  auto policy = obj->TakeRaw("forwarding_policy");
  if (!policy) return base::Fail(policy.error());
  if (!*policy) return base::Fail(ledgerInvalid());
  auto read = pairing::ForwardingPolicy::ReadJSON(**policy);
  if (!read) return base::Fail(read.error());
  l.ForwardingPolicy = std::move(*read);
  auto id = obj->TakeString("pair_id");
  if (!id) return base::Fail(id.error());
  l.PairID = id->value_or("");
  auto seq = obj->TakeUint("sequence", kMaxSequence, "uint53");
  if (!seq) return base::Fail(seq.error());
  l.Sequence = seq->value_or(0);
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return l;
}

base::Result<void> validatePairLedger(const storedPairMetadata& record, const pairLedger& ledger) {
  if (ledger.PairID != record.PairID || ledger.Sequence == 0) return base::Fail(ledgerInvalid());
  auto hash = pairing::ForwardingPolicyHash(ledger.ForwardingPolicy);
  if (!hash || *hash != record.ForwardingPolicyHash) return base::Fail(ledgerInvalid());
  return {};
}

// ---- reading -------------------------------------------------------------------

base::Result<hubPair> readHubPair(std::string_view pairsRoot, std::string_view pairID, std::string_view hubKeyHash) {
  const std::string dir = joinPath(pairsRoot, pairID);
  auto pairFd = openStoredPairDirectory(pairsRoot, pairID);
  if (!pairFd) return base::Fail(pairFd.error());  // names the directory
  const std::string recordPath = joinPath(dir, kPairRecordFile);
  auto record = readStoredPairAt(pairFd->get(), recordPath);
  if (!record) return base::Fail(about(recordPath, record.error()));
  if (auto valid = validateStoredPairMetadata(pairID, hubKeyHash, *record); !valid) {
    return base::Fail(about(recordPath, valid.error()));
  }
  hubPair pair;
  pair.Record = std::move(*record);
  // The file just read, through the same directory handle.
  struct stat st {};
  if (::fstatat(pairFd->get(), std::string(kPairRecordFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(about(recordPath, base::SystemError("lstat", recordPath, errno)));
  }
  pair.WrittenAt = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);

  const std::string ledgerPath = joinPath(dir, kPairLedgerFile);
  if (::fstatat(pairFd->get(), std::string(kPairLedgerFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return pair;  // made before the hub kept ledgers
    return base::Fail(about(ledgerPath, base::SystemError("lstat", ledgerPath, errno)));
  }
  pairLedger ledger;
  auto read = ReadPrivateJSONAt(pairFd->get(), kPairLedgerFile, ledgerPath,
                                [&](const nlohmann::ordered_json& value) -> base::Result<void> {
                                  auto decoded = pairLedger::Decode(value);
                                  if (!decoded) return base::Fail(decoded.error());
                                  ledger = std::move(*decoded);
                                  return {};
                                });
  if (!read) return base::Fail(about(ledgerPath, read.error()));
  if (auto valid = validatePairLedger(pair.Record, ledger); !valid) return base::Fail(about(ledgerPath, valid.error()));
  pair.Ledger = std::move(ledger);
  return pair;
}

hubPairs listHubPairs(std::string_view pairsRoot, std::string_view hubKeyHash) {
  hubPairs out;
  const std::string root(pairsRoot);
  base::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.ok()) {
    if (errno == ENOENT) return out;
    out.Damaged.push_back({root, base::Wrap(base::SystemError("open", root, errno),
                                            fmt::format("app: {} is not a readable real directory", root))});
    return out;
  }
  DIR* dir = ::fdopendir(rootFd.get());
  if (dir == nullptr) return out;
  (void)rootFd.release();  // closedir closes it
  std::vector<std::string> ids;
  while (const dirent* e = ::readdir(dir)) {
    if (ValidStoredPairID(e->d_name)) ids.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto pair = readHubPair(root, id, hubKeyHash);
    if (pair) {
      out.Readable.push_back(std::move(*pair));
    } else {
      out.Damaged.push_back({id, pair.error()});
    }
  }
  return out;
}

// ---- order -------------------------------------------------------------------

namespace {

// Whether `a` was made after `b`.
bool newer(const hubPair& a, const hubPair& b) {
  if (a.Ledger.has_value() != b.Ledger.has_value()) return a.Ledger.has_value();
  if (a.Ledger && a.Ledger->Sequence != b.Ledger->Sequence) return a.Ledger->Sequence > b.Ledger->Sequence;
  if (!a.Ledger && a.WrittenAt != b.WrittenAt) return a.WrittenAt > b.WrittenAt;
  return a.Record.PairID > b.Record.PairID;
}

}  // namespace

std::vector<edgePairs> pairsByEdge(const std::vector<hubPair>& pairs) {
  std::map<std::string, edgePairs> byEdge;
  for (const auto& p : pairs) byEdge[p.Record.EdgeKeyHash].Newest.push_back(&p);
  std::vector<edgePairs> out;
  for (auto& [edge, e] : byEdge) {
    std::sort(e.Newest.begin(), e.Newest.end(), [](const hubPair* a, const hubPair* b) { return newer(*a, *b); });
    e.OrderGuessed = e.Newest.size() > 1 && !e.Newest[0]->Ledger;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const edgePairs& a, const edgePairs& b) {
    return a.Newest[0]->Record.PairID < b.Newest[0]->Record.PairID;
  });
  return out;
}

// ---- maps ----------------------------------------------------------------------

namespace {

// Enough for every subset of twelve maps, or for some maps added to many
// more; each costs one canonical encoding and one SHA-256.
constexpr std::size_t kMaxSubsetHashes = 4096;

std::optional<std::string> explicitPolicyHash(std::vector<pairing::ForwardingPolicyMap> maps) {
  pairing::ForwardingPolicy policy;
  policy.Mode = std::string(pairing::kPolicyModeExplicit);
  policy.Maps = std::move(maps);
  auto normal = pairing::NormalizeForwardingPolicy(policy);
  if (!normal) return std::nullopt;
  auto hash = pairing::ForwardingPolicyHash(*normal);
  if (!hash) return std::nullopt;
  return *hash;
}

// For a pair without a ledger: the subset of the configured maps (in map-ID
// order) whose policy has `hash`, the smallest removals tried first, a
// bounded number of them in all.
std::optional<forwarder::MapIDSet> subsetWithHash(const std::vector<pairing::ForwardingPolicyMap>& maps,
                                                  const std::string& hash) {
  const std::size_t n = maps.size();
  std::size_t budget = kMaxSubsetHashes;
  for (std::size_t k = 0; k <= n && budget > 0; ++k) {
    std::vector<std::size_t> out(k);  // the left-out positions
    std::iota(out.begin(), out.end(), std::size_t{0});
    for (; budget > 0; --budget) {
      std::vector<bool> kept(n, true);
      for (auto i : out) kept[i] = false;
      std::vector<pairing::ForwardingPolicyMap> subset;
      for (std::size_t i = 0; i < n; ++i) {
        if (kept[i]) subset.push_back(maps[i]);
      }
      if (explicitPolicyHash(subset) == hash) {
        forwarder::MapIDSet ids;
        for (const auto& m : subset) ids.insert(m.MapID);
        return ids;
      }
      // The next k-combination of the left-out positions.
      std::size_t i = k;
      while (i > 0 && out[i - 1] == n - k + (i - 1)) --i;
      if (i == 0) break;
      ++out[i - 1];
      for (std::size_t j = i; j < k; ++j) out[j] = out[j - 1] + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

pairMapsJudge::pairMapsJudge(const config::ForwardingConfig& forwarding) {
  auto policy = PairForwardingPolicy(forwarding);
  if (!policy || policy->Mode != pairing::kPolicyModeExplicit) return;
  if (auto hash = pairing::ForwardingPolicyHash(*policy)) configuredHash_ = *hash;
  if (!policy->Maps) policy->Maps.emplace();
  configured_ = std::move(*policy);
}

heldMaps pairMapsJudge::For(const hubPair& pair) {
  if (!configured_) return {};
  const std::string& hash = pair.Record.ForwardingPolicyHash;
  {
    std::lock_guard lock(mu_);
    // A ledger's policy has this hash, so what one pair's ledger says holds
    // for every pair of the same hash; a guess is not kept over it.
    if (auto it = byHash_.find(hash); it != byHash_.end() && !(it->second.Guessed && pair.Ledger)) return it->second;
  }
  // Outside the lock: a subset search that matches nothing takes a moment,
  // and admissions of known pairs need not wait for it.
  heldMaps judged = judge(pair);
  std::lock_guard lock(mu_);
  auto [it, added] = byHash_.emplace(hash, judged);
  if (!added && it->second.Guessed && !judged.Guessed) it->second = judged;
  return it->second;
}

heldMaps pairMapsJudge::judge(const hubPair& pair) const {
  const auto& maps = *configured_->Maps;
  if (pair.Ledger) {
    const auto& signedPolicy = pair.Ledger->ForwardingPolicy;
    // An edge that signed another mode judges streams by other rules.
    if (signedPolicy.Mode != pairing::kPolicyModeExplicit) return {};
    const auto& signedMaps = signedPolicy.Maps ? *signedPolicy.Maps : std::vector<pairing::ForwardingPolicyMap>{};
    auto held = std::make_shared<forwarder::MapIDSet>();
    for (const auto& m : maps) {
      if (std::find(signedMaps.begin(), signedMaps.end(), m) != signedMaps.end()) held->insert(m.MapID);
    }
    return {.Maps = std::move(held)};
  }
  if (pair.Record.ForwardingPolicyHash == configuredHash_) {
    auto all = std::make_shared<forwarder::MapIDSet>();
    for (const auto& m : maps) all->insert(m.MapID);
    return {.Maps = std::move(all)};
  }
  auto found = subsetWithHash(maps, pair.Record.ForwardingPolicyHash);
  if (!found) return {.Maps = nullptr, .Guessed = true};
  return {.Maps = std::make_shared<const forwarder::MapIDSet>(std::move(*found)), .Guessed = true};
}

// ---- the order's places ----------------------------------------------------------

std::string pairSequencePath(std::string_view stateDir) {
  return transactionlock::CleanPath(joinPath(stateDir, kPairSequenceFile));
}

bool pairsWereMade(std::string_view stateDir) {
  struct stat st {};
  return ::lstat(pairSequencePath(stateDir).c_str(), &st) == 0;
}

namespace {

// The last place the sequence file records; 0 when it is absent or cannot
// be read (the ledgers still bound what is given next).
std::uint64_t recordedSequence(const std::string& path) {
  std::uint64_t last = 0;
  (void)ReadPrivateJSON(path, [&](const nlohmann::ordered_json& value) -> base::Result<void> {
    auto obj = base::StrictObject::From(value);
    if (!obj) return base::Fail(obj.error());
    auto seq = obj->TakeUint("last", kMaxSequence, "uint53");
    if (!seq) return base::Fail(seq.error());
    if (auto done = obj->Finish(); !done) return base::Fail(done.error());
    last = seq->value_or(0);
    return {};
  });
  return last;
}

std::mutex sequenceMu;

}  // namespace

base::Result<std::uint64_t> takePairSequence(std::string_view stateDir, std::string_view hubKeyHash) {
  std::lock_guard lock(sequenceMu);
  const std::string path = pairSequencePath(stateDir);
  std::uint64_t last = recordedSequence(path);
  for (const auto& p : listHubPairs(HubPairsRoot(stateDir), hubKeyHash).Readable) {
    if (p.Ledger) last = std::max(last, p.Ledger->Sequence);
  }
  if (last >= kMaxSequence) return base::Fail(base::Error("hub app: pair sequence is exhausted"));
  const std::uint64_t next = last + 1;
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  w.Key("last").Uint(next);
  w.EndObject();
  if (auto written = WritePrivateBytesAtomic(path, w.str()); !written) {
    return base::Fail(base::WrapPrefix("hub app: record pair sequence", written.error()));
  }
  return next;
}

base::Result<void> writePairLedger(std::string_view pairsRoot, const pairLedger& ledger) {
  auto pairFd = openStoredPairDirectory(pairsRoot, ledger.PairID);
  if (!pairFd) return base::Fail(pairFd.error());
  return WritePrivateBytesAtomicAt(pairFd->get(), joinPath(pairsRoot, ledger.PairID), kPairLedgerFile,
                                   ledger.Encode());
}

}  // namespace korvane::app::common
