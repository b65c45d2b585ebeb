/*
 * Encodes records into bounded canonical JSON, hashes that form, and decodes it by filling a
 * record, encoding it again and demanding identical bytes.
 */
#include "internal/sixfour/canonical.hpp"

#include "internal/base/crypto.hpp"

namespace korvane::sixfour {

base::Result<std::string> CanonicalOf(const JsonWrite& write) {
  if (!write) return base::Fail(base::Error("6to4 value cannot be encoded canonically"));
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  write(w);
  // An empty result means that `write` emitted nothing.
  if (w.str().empty() || w.str().size() > kMaxCanonicalBytes) {
    return base::Fail(base::Error("6to4 value cannot be encoded canonically"));
  }
  return w.Take();
}

base::Result<std::string> CanonicalHashOf(const JsonWrite& write) {
  auto bytes = CanonicalOf(write);
  if (!bytes) return base::Fail(bytes.error());
  return base::Sha256Hex(*bytes);
}

base::Result<void> DecodeCanonicalWith(std::string_view bytes, const JsonRead& read, const JsonWrite& write) {
  if (bytes.empty() || bytes.size() > kMaxCanonicalBytes || !read || !write) {
    return base::Fail(base::Error("6to4 canonical JSON input is invalid"));
  }
  auto parsed = base::ParseLeadingJSON(bytes);
  if (!parsed) return base::Fail(base::WrapPrefix("decode 6to4 canonical JSON", parsed.error()));
  // Must run before `write` below, which encodes the record filled here. A field error in the
  // first value is therefore reported ahead of a trailing second value.
  if (auto filled = read(parsed->value); !filled) {
    return base::Fail(base::WrapPrefix("decode 6to4 canonical JSON", filled.error()));
  }
  if (parsed->rest == base::LeadingJSON::Rest::Value) {
    return base::Fail(base::Error("6to4 canonical JSON has a trailing value"));
  }
  // Anything else after the value (a line feed included) differs from the
  // canonical bytes and is refused here.
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  write(w);
  if (w.str() != bytes) return base::Fail(base::Error("6to4 JSON is not in its exact canonical form"));
  return {};
}

}  // namespace korvane::sixfour
