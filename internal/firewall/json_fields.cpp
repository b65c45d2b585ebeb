/*
 * Turns the members of a strict JSON object into plain fields for the plan and journal decoders.
 * Each taker passes a reader's error on unchanged and otherwise stores the value, with absence
 * becoming the zero value.
 */
#include "internal/firewall/json_fields.hpp"

namespace korvane::firewall {

base::Result<nlohmann::ordered_json> parseOneJSONDocument(std::string_view text, const base::Error& malformed,
                                                          const base::Error& trailing) {
  // Plans, approvals, capsules and journals are all this system's own
  // writing, which never repeats a member.
  auto parsed = base::ParseJSON(text, base::RepeatedMembers::Refuse);
  if (parsed) return parsed;
  // Both trailing errors become the caller's one; any other failure, a repeated member included,
  // counts as malformed.
  if (base::Is(parsed.error(), base::ErrJSONTrailingValue) || base::Is(parsed.error(), base::ErrJSONTrailingData)) {
    return base::Fail(trailing);
  }
  return base::Fail(malformed);
}

base::Result<void> takeText(base::StrictObject& obj, std::string_view key, std::string& out) {
  auto v = obj.TakeString(key);
  if (!v) return base::Fail(v.error());
  out = v->value_or("");
  return {};
}

base::Result<void> takeInt(base::StrictObject& obj, std::string_view key, std::int64_t& out) {
  // The whole int64 range is accepted, so tighter limits are left to the caller's validation.
  auto v = obj.TakeInt(key, INT64_MIN, INT64_MAX, "int64");
  if (!v) return base::Fail(v.error());
  out = v->value_or(0);
  return {};
}

base::Result<void> takeBool(base::StrictObject& obj, std::string_view key, bool& out) {
  auto v = obj.TakeBool(key);
  if (!v) return base::Fail(v.error());
  out = v->value_or(false);
  return {};
}

base::Result<void> takeTime(base::StrictObject& obj, std::string_view key, Time& out) {
  auto v = obj.TakeString(key);
  if (!v) return base::Fail(v.error());
  // Only an absent value gives the zero time; a present empty string still goes to ParseTime.
  if (!*v) {
    out = Time{};
    return {};
  }
  auto t = ParseTime(**v);
  if (!t) return base::Fail(t.error());
  out = *t;
  return {};
}

base::Result<void> takePlan(base::StrictObject& obj, std::string_view key, Plan& out) {
  auto raw = obj.TakeRaw(key);
  if (!raw) return base::Fail(raw.error());
  // Unlike the other takers, this returns without touching `out`, so the caller must pass a fresh
  // Plan.
  if (!*raw || (*raw)->is_null()) return {};
  auto decoded = DecodePlan(**raw);
  if (!decoded) return base::Fail(decoded.error());
  out = std::move(*decoded);
  return {};
}

}  // namespace korvane::firewall
