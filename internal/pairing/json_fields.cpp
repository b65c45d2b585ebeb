/*
 * Reads optional texts and text lists out of a JSON object and writes lists back. An empty list
 * goes out as null, which the list reader accepts as no entries.
 */
#include "internal/pairing/json_fields.hpp"

namespace korvane::pairing {

base::Result<void> TakeText(base::StrictObject& obj, std::string_view key, std::string& out) {
  auto v = obj.TakeString(key);
  if (!v) return base::Fail(v.error());
  if (*v) out = std::move(**v);
  return {};
}

base::Result<void> TakeTextList(base::StrictObject& obj, std::string_view key, std::vector<std::string>& out) {
  auto raw = obj.TakeRaw(key);
  if (!raw) return base::Fail(raw.error());
  if (!*raw || (*raw)->is_null()) return {};
  if (!(*raw)->is_array()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into field {} of type []string", base::JsonKind(**raw), key));
  }
  // Entries are appended, so `out` should come in empty. When an item has the wrong type, those
  // before it stay in `out`.
  for (const auto& item : **raw) {
    if (!item.is_string()) {
      return base::Fail(
          base::Errorf("json: cannot unmarshal {} into field {} of type string", base::JsonKind(item), key));
    }
    out.push_back(item.get<std::string>());
  }
  return {};
}

void WriteTextList(base::JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace korvane::pairing
