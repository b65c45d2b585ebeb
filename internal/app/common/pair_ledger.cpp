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
#include "internal/base/text.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

namespace {

std::string joinPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

base::UniqueFd openRealDirectory(int at, const std::string& name) {
  return base::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The pair-ID names of the pairs root, in order; none when it cannot be
// listed.
std::vector<std::string> pairNames(int rootFd) {
  std::vector<std::string> ids;
  base::UniqueFd listFd(::dup(rootFd));
  if (!listFd.ok()) return ids;
  DIR* dir = ::fdopendir(listFd.get());
  if (dir == nullptr) return ids;
  (void)listFd.release();  // closedir closes it
  while (const dirent* e = ::readdir(dir)) {
    if (ValidStoredPairID(e->d_name)) ids.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A JSON file of a pair directory decoded as the reader decodes it, but read
// whatever its owner and mode: what can still be known of a pair the reader
// refuses. None when it is not a whole, decodable file.
template <typename Record>
std::optional<Record> peekFile(int dir, std::string_view name, const std::string& path) {
  auto bytes = ReadRegularBoundedAt(dir, name, path, kMaxPrivateStateBytes);
  if (!bytes) return std::nullopt;
  std::optional<Record> out;
  (void)DecodePrivateJSON(*bytes, [&](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = Record::Decode(v);
    if (!decoded) return base::Fail(decoded.error());
    out = std::move(*decoded);
    return {};
  });
  return out;
}

// What can still be read of a refused pair directory: nothing when the
// directory itself cannot be opened without following a link.
void peek(int rootFd, const std::string& root, std::string_view hubKeyHash, damagedPair& d) {
  auto dirFd = openRealDirectory(rootFd, d.PairID);
  if (!dirFd.ok()) return;
  const std::string dir = joinPath(root, d.PairID);
  auto record = peekFile<storedPairMetadata>(dirFd.get(), kPairRecordFile, joinPath(dir, kPairRecordFile));
  if (!record) return;
  if (!validateStoredPairMetadata(d.PairID, hubKeyHash, *record)) {
    // Whole and this hub's, but under a name that is not its pair's.
    if (record->PairID != d.PairID && validateStoredPairMetadata(record->PairID, hubKeyHash, *record)) {
      d.NamesPair = record->PairID;
    }
    return;
  }
  struct stat st {};
  if (::fstatat(dirFd.get(), std::string(kPairRecordFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    d.WrittenAt = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  }
  auto ledger = peekFile<pairLedger>(dirFd.get(), kPairLedgerFile, joinPath(dir, kPairLedgerFile));
  if (ledger && validatePairLedger(*record, *ledger)) d.Place = ledger->Sequence;
  d.Record = std::move(*record);
}

}  // namespace

// ---- listing ---------------------------------------------------------------------

hubPairs listHubPairs(std::string_view pairsRoot, std::string_view hubKeyHash) {
  hubPairs out;
  const std::string root(pairsRoot);
  // The root's own refusal, as every pair's read would meet it.
  auto rootFd = openPairsRoot(root);
  if (!rootFd) {
    if (rootFd.error().Fault != pairFault::Missing) {
      damagedPair d;
      d.PairID = root;
      d.Refusal = rootFd.error();
      out.Damaged.push_back(std::move(d));
    }
    return out;
  }
  for (const auto& id : pairNames(rootFd->get())) {
    auto pair = readPair(root, id, hubKeyHash);
    if (pair) {
      out.Readable.push_back(std::move(*pair));
      continue;
    }
    damagedPair d;
    d.PairID = id;
    d.Refusal = std::move(pair.error());
    peek(rootFd->get(), root, hubKeyHash, d);
    out.Damaged.push_back(std::move(d));
  }
  return out;
}

// ---- order -------------------------------------------------------------------

namespace {

// The newer of two pairs by what both have: their places when both have
// one, else their records' times; the greater pair ID when those are equal.
bool newerByPlace(const pairEntry& a, const pairEntry& b) {
  if (*a.Place != *b.Place) return *a.Place > *b.Place;
  return a.PairID() > b.PairID();
}
bool newerByTime(const pairEntry& a, const pairEntry& b) {
  if (a.WrittenAt != b.WrittenAt) return a.WrittenAt > b.WrittenAt;
  return a.PairID() > b.PairID();
}

// Newest first. The pairs with a place keep the order of their places; those
// without one are merged in by the records' times, never put before or after
// the others for lacking a ledger.
std::vector<pairEntry> ordered(std::vector<pairEntry> entries) {
  std::vector<pairEntry> placed, unplaced;
  for (auto& e : entries) (e.Place ? placed : unplaced).push_back(e);
  std::sort(placed.begin(), placed.end(), newerByPlace);
  std::sort(unplaced.begin(), unplaced.end(), newerByTime);
  std::vector<pairEntry> out;
  std::size_t i = 0, j = 0;
  while (i < placed.size() || j < unplaced.size()) {
    if (j == unplaced.size() || (i < placed.size() && !newerByTime(unplaced[j], placed[i]))) {
      out.push_back(placed[i++]);
    } else {
      out.push_back(unplaced[j++]);
    }
  }
  return out;
}

}  // namespace

std::vector<edgePairs> pairsByEdge(const hubPairs& pairs) {
  std::map<std::string, std::vector<pairEntry>> byEdge;
  for (const auto& p : pairs.Readable) {
    byEdge[p.Record.EdgeKeyHash].push_back(pairEntry{
        .Record = &p.Record,
        .Place = p.Ledger ? std::optional<std::uint64_t>(p.Ledger->Sequence) : std::nullopt,
        .WrittenAt = p.WrittenAt,
        .Readable = &p});
  }
  for (const auto& d : pairs.Damaged) {
    if (!d.Record) continue;
    byEdge[d.Record->EdgeKeyHash].push_back(
        pairEntry{.Record = &*d.Record, .Place = d.Place, .WrittenAt = d.WrittenAt, .Damaged = &d});
  }
  std::vector<edgePairs> out;
  for (auto& [edge, entries] : byEdge) {
    edgePairs e;
    e.OrderGuessed = entries.size() > 1 &&
                     std::any_of(entries.begin(), entries.end(), [](const pairEntry& p) { return !p.Place; });
    e.Newest = ordered(std::move(entries));
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const edgePairs& a, const edgePairs& b) { return a.Newest[0].PairID() < b.Newest[0].PairID(); });
  return out;
}

// ---- what a pair holds ---------------------------------------------------------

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

std::shared_ptr<const forwarder::HeldMaps> mapsOf(forwarder::MapIDSet ids) {
  return std::make_shared<const forwarder::HeldMaps>(forwarder::HeldMaps{.Every = false, .IDs = std::move(ids)});
}

}  // namespace

pairPolicyJudge::pairPolicyJudge(const config::ForwardingConfig& forwarding)
    : all_(std::make_shared<const forwarder::HeldMaps>(forwarder::HeldMaps{.Every = true, .IDs = {}})),
      none_(std::make_shared<const forwarder::HeldMaps>()) {
  auto policy = PairForwardingPolicy(forwarding);
  if (!policy) return;
  auto hash = pairing::ForwardingPolicyHash(*policy);
  if (!hash) return;
  configuredHash_ = *hash;
  if (policy->Mode == pairing::kPolicyModeExplicit && !policy->Maps) policy->Maps.emplace();
  configured_ = std::move(*policy);
}

pairHolding pairPolicyJudge::For(const hubPair& pair) {
  if (!configured_) return {.Maps = none_};
  const std::string& hash = pair.Record.ForwardingPolicyHash;
  {
    std::lock_guard lock(mu_);
    // A ledger's policy has this hash, so what one pair's ledger says holds
    // for every pair of the same hash; a guess is not kept over it.
    if (auto it = byHash_.find(hash); it != byHash_.end() && !(it->second.Guessed && pair.Ledger)) return it->second;
  }
  // Outside the lock: a subset search that matches nothing takes a moment,
  // and admissions of known pairs need not wait for it.
  pairHolding judged = judge(pair);
  std::lock_guard lock(mu_);
  auto [it, added] = byHash_.emplace(hash, judged);
  if (!added && it->second.Guessed && !judged.Guessed) it->second = judged;
  return it->second;
}

std::vector<std::string> pairPolicyJudge::MapsNotHeld(const pairHolding& held) const {
  std::vector<std::string> out;
  if (!configured_ || configured_->Mode != pairing::kPolicyModeExplicit) return out;
  for (const auto& m : *configured_->Maps) {
    if (!held.Maps || !held.Maps->Holds(m.MapID)) out.push_back(m.MapID);
  }
  return out;
}

pairHolding pairPolicyJudge::judge(const hubPair& pair) const {
  const std::string& mode = configured_->Mode;
  if (mode == pairing::kPolicyModeDisabled) return {.Maps = none_};
  if (mode == pairing::kPolicyModeExplicit) return judgeExplicit(pair);
  // Range and full-port: the edge accepts the streams of exactly the policy
  // it signed, so a pair holds all of the hub's or none of it.
  if (pair.Ledger) {
    return {.Maps = pairing::EqualForwardingPolicies(pair.Ledger->ForwardingPolicy, *configured_) ? all_ : none_};
  }
  return {.Maps = pair.Record.ForwardingPolicyHash == configuredHash_ ? all_ : none_};
}

pairHolding pairPolicyJudge::judgeExplicit(const hubPair& pair) const {
  const auto& maps = *configured_->Maps;
  if (pair.Ledger) {
    const auto& signedPolicy = pair.Ledger->ForwardingPolicy;
    // An edge that signed another mode accepts no map's streams.
    if (signedPolicy.Mode != pairing::kPolicyModeExplicit) return {.Maps = none_};
    const auto& signedMaps = signedPolicy.Maps ? *signedPolicy.Maps : std::vector<pairing::ForwardingPolicyMap>{};
    forwarder::MapIDSet held;
    for (const auto& m : maps) {
      if (std::find(signedMaps.begin(), signedMaps.end(), m) != signedMaps.end()) held.insert(m.MapID);
    }
    return {.Maps = mapsOf(std::move(held))};
  }
  if (pair.Record.ForwardingPolicyHash == configuredHash_) {
    forwarder::MapIDSet all;
    for (const auto& m : maps) all.insert(m.MapID);
    return {.Maps = mapsOf(std::move(all))};
  }
  // A full-port pair signed no map, whatever its hash.
  const auto& features = pair.Record.Features;
  if (std::find(features.begin(), features.end(), "full_port") != features.end()) return {.Maps = none_};
  auto found = subsetWithHash(maps, pair.Record.ForwardingPolicyHash);
  if (!found) return {.Maps = nullptr, .Guessed = true};
  return {.Maps = mapsOf(std::move(*found)), .Guessed = true};
}

// ---- the order's places ----------------------------------------------------------

std::string pairSequenceRecord::Encode() const {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  w.Key("last").Uint(Last);
  w.EndObject();
  return w.Take();
}

base::Result<pairSequenceRecord> pairSequenceRecord::Decode(const nlohmann::ordered_json& value) {
  auto obj = base::StrictObject::From(value);
  if (!obj) return base::Fail(obj.error());
  pairSequenceRecord r;
  auto last = obj->TakeUint("last", kMaxPairPlace, "uint53");
  if (!last) return base::Fail(last.error());
  r.Last = last->value_or(0);
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return r;
}

std::string pairSequencePath(std::string_view stateDir) {
  return transactionlock::CleanPath(joinPath(stateDir, kPairSequenceFile));
}

namespace {

enum class sequenceFile { Absent, Unreadable, Read };

struct sequenceState {
  sequenceFile File = sequenceFile::Absent;
  pairSequenceRecord Record;
  bool Directory = false;  // a directory where the file belongs: no write can replace it
};

sequenceState readSequence(const std::string& path) {
  sequenceState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.File = sequenceFile::Unreadable;
  s.Directory = S_ISDIR(st.st_mode);
  auto read = ReadPrivateJSON(path, [&](const nlohmann::ordered_json& value) -> base::Result<void> {
    auto decoded = pairSequenceRecord::Decode(value);
    if (!decoded) return base::Fail(decoded.error());
    s.Record = *decoded;
    return {};
  });
  if (read) s.File = sequenceFile::Read;
  return s;
}

// The place a pair directory's ledger.json records, read whatever else is
// wrong with the ledger or the pair, so that no later pair takes it again.
enum class placeRead { None, Place, Unreadable };
struct ledgerPlace {
  placeRead Read = placeRead::None;
  std::uint64_t Place = 0;
  std::string Why;
};

ledgerPlace readLedgerPlace(int dirFd, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirFd, std::string(kPairLedgerFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return {.Read = placeRead::Unreadable, .Place = 0, .Why = base::SystemError("lstat", path, errno).Message()};
  }
  auto bytes = ReadRegularBoundedAt(dirFd, kPairLedgerFile, path, kMaxPrivateStateBytes);
  if (!bytes) return {.Read = placeRead::Unreadable, .Place = 0, .Why = bytes.error().Message()};
  ledgerPlace out{.Read = placeRead::Unreadable, .Place = 0, .Why = "no place is recorded"};
  auto decoded = DecodePrivateJSON(*bytes, [&](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto obj = base::StrictObject::From(v);
    if (!obj) return base::Fail(obj.error());
    auto place = obj->TakeUint("sequence", kMaxPairPlace, "uint53");
    if (!place) return base::Fail(place.error());
    if (*place) out = {.Read = placeRead::Place, .Place = **place, .Why = ""};
    return {};
  });
  if (!decoded) return {.Read = placeRead::Unreadable, .Place = 0, .Why = decoded.error().Message()};
  return out;
}

// What the next place is bounded by: the sequence file and the ledgers.
struct placesSeen {
  sequenceState Sequence;
  std::uint64_t Last = 0;     // the highest place given or taken
  std::string LastIn;         // the file that records it
  std::uint64_t Ledgers = 0;  // the highest place of a ledger present
};

std::expected<placesSeen, pairPlaceProblem> seePlaces(std::string_view stateDir) {
  placesSeen seen;
  const std::string path = pairSequencePath(stateDir);
  seen.Sequence = readSequence(path);
  if (seen.Sequence.Directory) {
    return std::unexpected(pairPlaceProblem{
        .Path = path,
        .Detail = fmt::format("pairing records the places of this hub's order of pairs in {}, which is a directory "
                              "that no write can replace: move it out of the way (mv {} {}.moved), and the ledgers of "
                              "the pairs give the next place",
                              path, path, path)});
  }
  if (seen.Sequence.File == sequenceFile::Read) {
    seen.Last = seen.Sequence.Record.Last;
    seen.LastIn = path;
  }
  const std::string root = HubPairsRoot(stateDir);
  base::UniqueFd rootFd = openRealDirectory(AT_FDCWD, root);
  if (!rootFd.ok()) return seen;  // no pairs: the pair store says what else is wrong when it writes
  for (const auto& id : pairNames(rootFd.get())) {
    base::UniqueFd dirFd = openRealDirectory(rootFd.get(), id);
    if (!dirFd.ok()) continue;  // a link or a file: no pair that admission or pairing takes
    const std::string dir = joinPath(root, id);
    const std::string ledgerPath = joinPath(dir, kPairLedgerFile);
    const auto place = readLedgerPlace(dirFd.get(), ledgerPath);
    if (place.Read == placeRead::None) continue;  // a pair without a ledger has no place
    if (place.Read == placeRead::Unreadable) {
      return std::unexpected(pairPlaceProblem{
          .Path = ledgerPath,
          .Detail = fmt::format("the place of pair {} in this hub's order cannot be read from {} ({}), and a new pair "
                                "could be given the same: restore it as a private 0600 file of the hub's user, or "
                                "remove that pair directory ({}) and pair its edge again ({})",
                                base::Quote(id), ledgerPath, place.Why, dir, kPairAgainSteps)});
    }
    seen.Ledgers = std::max(seen.Ledgers, place.Place);
    if (place.Place > seen.Last) {
      seen.Last = place.Place;
      seen.LastIn = ledgerPath;
    }
  }
  return seen;
}

std::mutex sequenceMu;
// The last place each state directory was given in this process, under
// sequenceMu: places given to pairings still under way are written nowhere.
std::map<std::string, std::uint64_t, std::less<>> givenInProcess;

base::Result<void> writeSequence(const std::string& path, const pairSequenceRecord& record) {
  if (auto written = WritePrivateBytesAtomic(path, record.Encode()); !written) {
    return base::Fail(base::WrapPrefix("hub app: record pair sequence", written.error()));
  }
  return {};
}

std::expected<std::uint64_t, pairPlaceProblem> nextFrom(const placesSeen& seen, std::string_view stateDir) {
  if (seen.Last < kMaxPairPlace) return seen.Last + 1;
  const bool inSequence = seen.LastIn == pairSequencePath(stateDir);
  return std::unexpected(pairPlaceProblem{
      .Path = seen.LastIn,
      .Detail = inSequence
                    ? fmt::format("this hub's order of pairs has given its last place ({}, recorded in {}): remove {}, "
                                  "and the ledgers of the pairs give the next place",
                                  kMaxPairPlace, seen.LastIn, seen.LastIn)
                    : fmt::format("a pair holds the last place of this hub's order ({}, in {}) and no later pair can "
                                  "follow it: remove that pair directory ({}) and pair its edge again ({})",
                                  kMaxPairPlace, seen.LastIn, transactionlock::ParentPath(seen.LastIn),
                                  kPairAgainSteps)});
}

}  // namespace

bool pairsWereMade(std::string_view stateDir) {
  const auto s = readSequence(pairSequencePath(stateDir));
  switch (s.File) {
    case sequenceFile::Absent: return false;
    case sequenceFile::Unreadable: return true;  // it was written: assume the worst
    case sequenceFile::Read: break;
  }
  return s.Record.Last >= 1;
}

std::optional<std::uint64_t> lastPublishedPlace(std::string_view stateDir) {
  const auto s = readSequence(pairSequencePath(stateDir));
  switch (s.File) {
    case sequenceFile::Absent: return 0;
    case sequenceFile::Unreadable: return std::nullopt;
    case sequenceFile::Read: break;
  }
  return s.Record.Last;
}

std::expected<std::uint64_t, pairPlaceProblem> nextPairPlace(std::string_view stateDir) {
  auto seen = seePlaces(stateDir);
  if (!seen) return std::unexpected(std::move(seen.error()));
  return nextFrom(*seen, stateDir);
}

std::optional<std::string> pairPlaceRefusal(std::string_view stateDir) {
  auto next = nextPairPlace(stateDir);
  if (next) return std::nullopt;
  return "the next pairing cannot give the new pair a place: " + next.error().Detail;
}

base::Result<std::uint64_t> takePairSequence(std::string_view stateDir, std::string_view /*hubKeyHash*/) {
  std::lock_guard lock(sequenceMu);
  auto seen = seePlaces(stateDir);
  if (!seen) return base::Fail(base::Error("hub app: " + seen.error().Detail));
  const std::string key = pairSequencePath(stateDir);
  auto& given = givenInProcess[key];
  if (given > seen->Last) {
    seen->Last = given;
    seen->LastIn = key;
  }
  auto next = nextFrom(*seen, stateDir);
  if (!next) return base::Fail(base::Error("hub app: " + next.error().Detail));
  given = *next;
  return *next;
}

base::Result<void> recordPairPublished(std::string_view stateDir, std::uint64_t place) {
  std::lock_guard lock(sequenceMu);
  const std::string path = pairSequencePath(stateDir);
  const auto before = readSequence(path);
  pairSequenceRecord record{.Last = place};
  if (before.File == sequenceFile::Read) record.Last = std::max(place, before.Record.Last);
  return writeSequence(path, record);
}

base::Result<void> writePairLedger(std::string_view stateDir, const pairLedger& ledger) {
  const std::string root = HubPairsRoot(stateDir);
  auto pairFd = openPairDirectory(root, ledger.PairID);
  if (!pairFd) return base::Fail(pairFd.error().Named);
  if (auto written = WritePrivateBytesAtomicAt(pairFd->get(), joinPath(root, ledger.PairID), kPairLedgerFile,
                                               ledger.Encode());
      !written) {
    return written;
  }
  // The pair is in place with its new ledger whatever this record says.
  (void)recordPairPublished(stateDir, ledger.Sequence);
  return {};
}

}  // namespace korvane::app::common
