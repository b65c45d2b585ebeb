// The six-four helper's final receipt as the edge's sign-ack reads it, and
// the canonical JSON reader and writer under every six-four record: any
// value the reader takes is written back in canonical form, which must read
// as the same value and be accepted as canonical.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/base/json.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/receipt.hpp"

using namespace korvane;

namespace {

using Json = nlohmann::ordered_json;

// Writes only what the six-four records hold: strings, integers, booleans,
// null, arrays and objects. Anything else (a fraction) is skipped.
bool writeValue(base::JsonWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      w.BeginObject();
      for (const auto& [key, member] : v.items()) {
        w.Key(key);
        if (!writeValue(w, member)) return false;
      }
      w.EndObject();
      return true;
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) {
        if (!writeValue(w, item)) return false;
      }
      w.EndArray();
      return true;
    case Json::value_t::string: w.String(v.get<std::string>()); return true;
    case Json::value_t::boolean: w.Bool(v.get<bool>()); return true;
    case Json::value_t::null: w.Null(); return true;
    case Json::value_t::number_integer: w.Int(v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: w.Uint(v.get<std::uint64_t>()); return true;
    default: return false;
  }
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

bool stringsAreUTF8(const Json& v) {
  if (v.is_string()) return validUTF8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (!validUTF8(key) || !stringsAreUTF8(member)) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!stringsAreUTF8(item)) return false;
    }
  }
  return true;
}

}  // namespace

KORVANE_FUZZ_TARGET(sixfour_receipt) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = sixfour::DecodeFinalReceipt(text)) {
    // An accepted receipt is its own canonical line.
    auto line = sixfour::Canonical(decoded->Receipt);
    if (!line || *line + "\n" != text) std::abort();
  }

  auto parsed = base::ParseJSON(text);
  if (!parsed || !stringsAreUTF8(*parsed)) return 0;
  // A repeated key keeps its last value, so only objects without repeats
  // have one canonical form to compare with.
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  if (!writeValue(w, *parsed)) return 0;
  auto again = base::ParseJSON(w.str());
  if (!again || *again != *parsed) std::abort();
  if (w.str().size() <= sixfour::kMaxCanonicalBytes) {
    Json held;
    auto accepted = sixfour::DecodeCanonicalWith(
        w.str(), [&held](const Json& v) -> base::Result<void> { held = v; return {}; },
        [&held](base::JsonWriter& out) { writeValue(out, held); });
    if (!accepted) std::abort();
  }
  return 0;
}
