// The one accepted byte form of every six-four record: canonical JSON
// (members in declared order, every member present, no white space, "<", ">"
// and "&" escaped), and the strict decoding that refuses every other
// spelling of the same value.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::sixfour {

inline constexpr std::size_t kMaxCanonicalBytes = 65536;

// A record that writes itself as one JSON value, members in declared order.
template <typename T>
concept Record = requires(const T& t, base::JsonWriter& w) { t.WriteJSON(w); };
// ... and reads itself strictly (unknown members refused).
template <typename T>
concept DecodableRecord = Record<T> && requires(const nlohmann::ordered_json& v) {
  { T::ReadJSON(v) } -> std::same_as<base::Result<T>>;
};

using JsonWrite = std::function<void(base::JsonWriter&)>;
using JsonRead = std::function<base::Result<void>(const nlohmann::ordered_json&)>;

// The canonical encoding: "6to4 value cannot be encoded canonically" when it
// is empty or longer than 65536 bytes.
base::Result<std::string> CanonicalOf(const JsonWrite& write);
// Strict canonical decoding into whatever `read` fills; `write` encodes the
// filled record again for the byte comparison. `read` absent: no destination.
base::Result<void> DecodeCanonicalWith(std::string_view bytes, const JsonRead& read, const JsonWrite& write);

template <Record T>
base::Result<std::string> Canonical(const T& value) {
  return CanonicalOf([&value](base::JsonWriter& w) { value.WriteJSON(w); });
}

// SHA-256 of the canonical encoding, 64 lower-case hexadecimal characters.
base::Result<std::string> CanonicalHashOf(const JsonWrite& write);
template <Record T>
base::Result<std::string> CanonicalHash(const T& value) {
  return CanonicalHashOf([&value](base::JsonWriter& w) { value.WriteJSON(w); });
}

// Fills *destination only as far as decoding got; use it only after success.
template <DecodableRecord T>
base::Result<void> DecodeCanonical(std::string_view bytes, T* destination) {
  if (destination == nullptr) return DecodeCanonicalWith(bytes, nullptr, nullptr);
  return DecodeCanonicalWith(
      bytes,
      [destination](const nlohmann::ordered_json& v) -> base::Result<void> {
        auto decoded = T::ReadJSON(v);
        if (!decoded) return base::Fail(decoded.error());
        *destination = std::move(*decoded);
        return {};
      },
      [destination](base::JsonWriter& w) { destination->WriteJSON(w); });
}

// Canonical encodings of two records compared byte for byte; false when
// either cannot be encoded.
template <Record A, Record B>
bool SameCanonical(const A& a, const B& b) {
  auto ea = Canonical(a);
  auto eb = Canonical(b);
  return ea && eb && *ea == *eb;
}

}  // namespace korvane::sixfour
