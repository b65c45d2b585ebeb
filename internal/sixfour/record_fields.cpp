/*
 * Reads the members of one JSON object into typed fields and keeps the first failure. The read
 * methods return the reader so that calls can be chained, and they do nothing once err_ is set, so
 * a caller checks for errors once, through Finish.
 */
#include "internal/sixfour/record_fields.hpp"

#include <limits>

#include "internal/pairing/json_fields.hpp"

namespace korvane::sixfour {

FieldReader::FieldReader(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (obj) {
    // obj_ is filled only when `v` is an object; otherwise err_ is set. Every use of obj_ must
    // therefore come after a check of err_.
    obj_.emplace(std::move(*obj));
  } else {
    err_ = obj.error();
  }
}

void FieldReader::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
}

std::optional<std::optional<nlohmann::ordered_json>> FieldReader::take(std::string_view key) {
  if (err_) return std::nullopt;
  auto raw = obj_->TakeRaw(key);
  if (!raw) {
    fail(raw.error());
    return std::nullopt;
  }
  return std::move(*raw);
}

FieldReader& FieldReader::Text(std::string_view key, std::string& out) {
  if (err_) return *this;
  auto v = obj_->TakeString(key);
  if (!v) {
    fail(v.error());
  } else if (*v) {
    out = std::move(**v);
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, std::int64_t& out) {
  if (err_) return *this;
  auto v = obj_->TakeInt(key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "int64");
  if (!v) {
    fail(v.error());
  } else if (*v) {
    out = **v;
  }
  return *this;
}

FieldReader& FieldReader::Port(std::string_view key, std::uint16_t& out) {
  if (err_) return *this;
  auto v = obj_->TakeUint(key, 65535, "uint16");
  if (!v) {
    fail(v.error());
  } else if (*v) {
    // The cast loses nothing, because TakeUint was given 65535 as its upper bound.
    out = static_cast<std::uint16_t>(**v);
  }
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  if (err_) return *this;
  auto v = obj_->TakeBool(key);
  if (!v) {
    fail(v.error());
  } else if (*v) {
    out = **v;
  }
  return *this;
}

FieldReader& FieldReader::Ports(std::string_view key, std::optional<std::vector<std::uint16_t>>& out) {
  auto raw = take(key);
  // The outer optional is empty after a failure, the inner one when the member is absent; both
  // leave `out` alone.
  if (!raw || !*raw) return *this;
  const nlohmann::ordered_json& v = **raw;
  if (v.is_null()) {
    out.reset();
    return *this;
  }
  if (!v.is_array()) {
    fail(base::Errorf("json: cannot unmarshal {} into field {} of type []uint16", base::JsonKind(v), key));
    return *this;
  }
  std::vector<std::uint16_t> ports;
  ports.reserve(v.size());
  for (const auto& e : v) {
    // A port of 70000 fails both tests, as does -1, and 80.0 is a float and fails too. An unsigned
    // value beyond the int64 range turns negative in the second test and is refused there.
    bool ok = (e.is_number_unsigned() && e.get<std::uint64_t>() <= 65535) ||
              (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 65535);
    if (!ok) {
      fail(base::Errorf("json: cannot unmarshal {} into field {} of type uint16", base::JsonKind(e), key));
      return *this;
    }
    ports.push_back(static_cast<std::uint16_t>(e.get<std::int64_t>()));
  }
  // Assigned only once each element has passed, so a bad element leaves the caller's list as it
  // was.
  out = std::move(ports);
  return *this;
}

FieldReader& FieldReader::Texts(std::string_view key, std::vector<std::string>& out) {
  if (err_) return *this;
  // Unlike in Ports, the old contents are gone even if the read then fails.
  out.clear();
  if (auto r = pairing::TakeTextList(*obj_, key, out); !r) fail(r.error());
  return *this;
}

base::Result<void> FieldReader::Finish() {
  // Also keeps the next line from using an empty obj_.
  if (err_) return base::Fail(*err_);
  return obj_->Finish();
}

void WritePorts(base::JsonWriter& w, const std::optional<std::vector<std::uint16_t>>& ports) {
  if (!ports) {
    // null and [] stay distinct, matching what FieldReader::Ports reads back.
    w.Null();
    return;
  }
  w.BeginArray();
  for (auto p : *ports) w.Uint(p);
  w.EndArray();
}

}  // namespace korvane::sixfour
