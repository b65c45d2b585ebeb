/*
 * Turns an admission record into JSON and back, keeps it in its pair's directory, and judges from
 * such records which pair an edge is served under. Writing stores what Encode gives; reading hands
 * the parsed JSON to Decode. The judgement reads one record per pair of the edge and holds no
 * state between calls.
 */
#include "internal/app/common/pair_admissions.hpp"

#include "internal/app/common/private_files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace korvane::app::common {

std::string pairAdmittedRecord::Encode() const {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  w.Key("admitted_at").String(base::FormatRFC3339Nano(AdmittedAt));
  // An unset place is left out while 0 is written, so unknown and none stay apart when read back.
  if (Published) w.Key("published").Uint(*Published);
  w.EndObject();
  return w.Take();
}

base::Result<pairAdmittedRecord> pairAdmittedRecord::Decode(const nlohmann::ordered_json& value) {
  auto obj = base::StrictObject::From(value);
  if (!obj) return base::Fail(obj.error());
  pairAdmittedRecord r;
  auto at = obj->TakeString("admitted_at");
  if (!at) return base::Fail(at.error());
  if (!*at) return base::Fail(base::Error("hub app: pair admission record has no admitted_at"));
  auto parsed = base::ParseRFC3339(**at);
  if (!parsed) return base::Fail(parsed.error());
  r.AdmittedAt = *parsed;
  auto published = obj->TakeUint("published", kMaxPairPlace, "uint53");
  if (!published) return base::Fail(published.error());
  r.Published = *published;
  // Finish comes after every Take, since it refuses whatever members are left untaken.
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return r;
}

std::optional<pairAdmittedRecord> readPairAdmitted(std::string_view pairsRoot, std::string_view pairID) {
  auto dirFd = openPairDirectory(pairsRoot, pairID);
  if (!dirFd) return std::nullopt;
  const std::string path = std::string(pairsRoot) + "/" + std::string(pairID) + "/" + std::string(kPairAdmittedFile);
  // Set only once Decode has succeeded, so the reader's result can be dropped: any failure leaves
  // this empty.
  std::optional<pairAdmittedRecord> out;
  (void)ReadOwnPrivateJSONAt(dirFd->get(), kPairAdmittedFile, path, [&](const nlohmann::ordered_json& v) {
    auto decoded = pairAdmittedRecord::Decode(v);
    if (!decoded) return base::Result<void>(base::Fail(decoded.error()));
    out = *decoded;
    return base::Result<void>{};
  });
  return out;
}

base::Result<void> writePairAdmitted(std::string_view pairsRoot, std::string_view pairID,
                                     const pairAdmittedRecord& record) {
  auto dirFd = openPairDirectory(pairsRoot, pairID);
  if (!dirFd) return base::Fail(dirFd.error().Named);
  return WritePrivateBytesAtomicAt(dirFd->get(), std::string(pairsRoot) + "/" + std::string(pairID),
                                   kPairAdmittedFile, record.Encode());
}

// Finds the pair with the latest AdmittedAt, then compares that record's Published with the newest
// pair's place. With the newest at place 5, an older pair's record saying 4 gives nothing, and one
// saying 5 or more gives a result. An unset Published proves neither, so it gives nothing.
std::optional<servedUnderOlder> servedUnderOlderPair(std::string_view pairsRoot, const edgePairs& edge) {
  // The last test also guards the dereference of the newest pair's Place below.
  if (edge.Newest.size() < 2 || edge.OrderGuessed || !edge.Newest[0].Place) return std::nullopt;
  const pairEntry* last = nullptr;
  std::optional<pairAdmittedRecord> lastRecord;
  // Newest first, so that of two records of one moment the newer pair's wins.
  for (const auto& p : edge.Newest) {
    auto record = readPairAdmitted(pairsRoot, p.PairID());
    if (!record || (lastRecord && record->AdmittedAt <= lastRecord->AdmittedAt)) continue;
    last = &p;
    lastRecord = std::move(record);
  }
  if (last == nullptr || last == &edge.Newest[0]) return std::nullopt;
  // Admitted before the newest pair was published: the normal road, the
  // edge not restarted with it yet.
  if (!lastRecord->Published || *lastRecord->Published < *edge.Newest[0].Place) return std::nullopt;
  // Both pointers lead into edge.Newest, so the result is valid only while that vector is
  // unchanged.
  return servedUnderOlder{.Admitted = last, .Newest = &edge.Newest[0], .AdmittedAt = lastRecord->AdmittedAt};
}

}  // namespace korvane::app::common
