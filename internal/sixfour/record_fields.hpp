// Strict reading of the six-four records: each field by its JSON key and
// type, the first failure kept, unknown members refused at Finish. An absent
// member leaves its field as it was; the canonical byte comparison that
// follows every decode refuses records with missing members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::sixfour {

class FieldReader {
 public:
  explicit FieldReader(const nlohmann::ordered_json& v);
  FieldReader(const nlohmann::ordered_json&&) = delete;

  FieldReader& Text(std::string_view key, std::string& out);
  FieldReader& Int(std::string_view key, std::int64_t& out);
  FieldReader& Port(std::string_view key, std::uint16_t& out);
  FieldReader& Bool(std::string_view key, bool& out);
  // null gives the absent list, [] an empty one.
  FieldReader& Ports(std::string_view key, std::optional<std::vector<std::uint16_t>>& out);
  FieldReader& Texts(std::string_view key, std::vector<std::string>& out);

  // A nested record read by T::ReadJSON.
  template <typename T>
  FieldReader& Nested(std::string_view key, T& out) {
    auto raw = take(key);
    if (raw && *raw && !(*raw)->is_null()) {
      auto decoded = T::ReadJSON(**raw);
      if (decoded) {
        out = std::move(*decoded);
      } else {
        fail(decoded.error());
      }
    }
    return *this;
  }
  // A nested record that is written null when absent.
  template <typename T>
  FieldReader& OptionalNested(std::string_view key, std::optional<T>& out) {
    auto raw = take(key);
    if (raw && *raw) {
      if ((*raw)->is_null()) {
        out.reset();
      } else if (auto decoded = T::ReadJSON(**raw)) {
        out = std::move(*decoded);
      } else {
        fail(decoded.error());
      }
    }
    return *this;
  }

  // The first failure, or an unknown member.
  base::Result<void> Finish();

 private:
  // The member's value (null included); nullopt after a failure.
  std::optional<std::optional<nlohmann::ordered_json>> take(std::string_view key);
  void fail(base::Error err);

  std::optional<base::StrictObject> obj_;
  std::optional<base::Error> err_;
};

// The shape every record's ReadJSON has: read the fields, then finish.
template <typename T, typename Fill>
base::Result<T> ReadRecord(const nlohmann::ordered_json& v, Fill fill) {
  T out{};
  FieldReader r(v);
  fill(r, out);
  if (auto done = r.Finish(); !done) return base::Fail(done.error());
  return out;
}

void WritePorts(base::JsonWriter& w, const std::optional<std::vector<std::uint16_t>>& ports);

}  // namespace korvane::sixfour
