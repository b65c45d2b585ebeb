// JSON writing (ours, byte-exact) and strict reading (on nlohmann/json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"

namespace korvane::base {

// Streaming writer for one compact JSON value. Members are written in the
// order the caller writes them (records in declared order); a caller writing
// a map writes its keys in ascending byte order.
//
// Escaping: '"' and '\\' as \" and \\; \b \f \n \r \t; other control
// characters as lower-case \u00xx; U+2028 and U+2029 as \u2028 / \u2029
// always; '<' '>' '&' as \u003c \u003e \u0026 only in the canonical mode
// (command output is written with HTML escaping off). Invalid UTF-8 bytes are
// written as \ufffd.
class JsonWriter {
 public:
  enum class Mode { Compact, Canonical };
  explicit JsonWriter(Mode mode = Mode::Compact) : mode_(mode) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An already-encoded JSON value, inserted as it is.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  Mode mode_;
  std::string out_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

// Escapes one string value (with the quotes) as the writer does.
std::string JsonQuote(std::string_view s, bool escapeHTML);

// What a parse does with an object member whose name an earlier member of
// the same object has (exactly, or in another case: StrictObject matches
// names case-insensitively, so either spelling is the same field).
enum class RepeatedMembers {
  Keep,    // the last value wins: what a peer's messages and tools' output get
  Refuse,  // ErrJSONRepeatedMember: files the programs write themselves, which
           // never repeat a member; a repeat there is damage or a hand's edit,
           // and no value of it may silently win
};

// Parses exactly one JSON value (white space around it allowed).
// Errors:
//   "unexpected end of JSON input" for empty input,
//   "invalid JSON: <detail>" for a syntax error in the value,
//   ErrJSONTrailingValue ("trailing JSON value") when a second complete value follows,
//   ErrJSONTrailingData ("invalid character '<c>' after top-level value") for other trailing bytes,
//   ErrJSONRepeatedMember (`json: repeated field "<key>"`) with RepeatedMembers::Refuse.
// Object member order is kept (ordered_json); with RepeatedMembers::Keep a
// repeated key keeps its last value.
extern const Error ErrJSONTrailingValue;
extern const Error ErrJSONTrailingData;
extern const Error ErrJSONRepeatedMember;
Result<nlohmann::ordered_json> ParseJSON(std::string_view text, RepeatedMembers repeated = RepeatedMembers::Keep);

// The first JSON value of a text and what follows it, for readers that judge
// trailing bytes themselves. Errors are ParseJSON's for the first value.
struct LeadingJSON {
  enum class Rest {
    None,   // only white space follows
    Value,  // a second complete JSON value follows
    Data,   // something else follows
  };
  nlohmann::ordered_json value;
  Rest rest = Rest::None;
  std::size_t restOffset = 0;  // first byte after the value and its white space
};
Result<LeadingJSON> ParseLeadingJSON(std::string_view text, RepeatedMembers repeated = RepeatedMembers::Keep);

// Strict reading of one JSON object into a record. Each Take* call names a
// record field by its JSON key; the member is found by exact key, else by a
// case-insensitive match (the last such member in document order wins).
// Finish() refuses any member no Take* call claimed: `json: unknown field "<key>"`.
//
// Type errors: `json: cannot unmarshal <kind> into field <key> of type <type>`
// (kind: string, number, bool, array, object, null; integers are range-checked
// and a number with a fraction or exponent is refused where an integer is due).
// A null member counts as absent for every Take* except TakeRaw.
class StrictObject {
 public:
  // Fails with "json: cannot unmarshal <kind> into object" when `v` is not an object.
  // The object is read in place: `v` must outlive the StrictObject.
  static Result<StrictObject> From(const nlohmann::ordered_json& v);
  static Result<StrictObject> From(const nlohmann::ordered_json&& v) = delete;

  // Each returns nullopt when the member is absent (or null).
  Result<std::optional<std::string>> TakeString(std::string_view key);
  Result<std::optional<std::int64_t>> TakeInt(std::string_view key, std::int64_t min, std::int64_t max,
                                               std::string_view typeName);
  Result<std::optional<std::uint64_t>> TakeUint(std::string_view key, std::uint64_t max, std::string_view typeName);
  Result<std::optional<bool>> TakeBool(std::string_view key);
  // The member's value as it is (for nested records, arrays, maps); null is returned as null.
  Result<std::optional<nlohmann::ordered_json>> TakeRaw(std::string_view key);

  Result<void> Finish() const;

 private:
  explicit StrictObject(const nlohmann::ordered_json* v);
  const nlohmann::ordered_json* find(std::string_view key);
  const nlohmann::ordered_json* obj_;
  std::vector<bool> claimed_;
};

// The kind word of a JSON value for messages: string, number, bool, array, object, null.
std::string_view JsonKind(const nlohmann::ordered_json& v);

}  // namespace korvane::base
