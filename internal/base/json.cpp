/*
 * Writes compact JSON text and reads JSON strictly. JsonWriter appends to one string and keeps a
 * stack of flags that decides where commas go. For reading, ParseLeadingJSON finds the extent of
 * the first value, gives just that slice to nlohmann and classifies what follows; ParseJSON turns
 * any remainder into an error. StrictObject then looks up fields in a parsed object and marks each
 * member it matched, so Finish gives a useful answer only after the last Take call. Parser
 * exceptions are caught here and handed back as error results.
 */
#include "internal/base/json.hpp"

#include <exception>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace korvane::base {

// The trailing-value error is returned as it stands, while the other two are wrapped in a message
// that names the character or field. Test for them with Is, not by comparing messages.
const Error ErrJSONTrailingValue("trailing JSON value");
const Error ErrJSONTrailingData("invalid character after top-level value");
const Error ErrJSONRepeatedMember("json: repeated field");

namespace {

constexpr char kJSONHexDigits[] = "0123456789abcdef";

// Nesting beyond this is refused before the parser sees it.
constexpr std::size_t kMaxDepth = 10000;

// Just the four characters JSON allows; a form feed, vertical tab or byte order mark counts as
// data.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// Looks at one character, so a pass does not mean a valid value: "nul" passes here and is refused
// by the parser.
bool isValueStart(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// A character in messages, as '<c>' with the escapes of a quoted text.
std::string quoteChar(char c) {
  // Inside single quotes it is the single quote that needs the backslash and the double quote that
  // does not, so both are settled before Quote is used.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point of the same number. Without the cast through uint8_t, a byte
  // from 0x80 up would turn into a huge value where char is signed.
  AppendRune(rune, static_cast<char32_t>(static_cast<std::uint8_t>(c)));
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The end of the value that starts at `pos` (a value start character): just
// past its last byte, or the end of the text when it is not closed. Only the
// value's extent is found here; the parser judges its syntax. Returns nullopt
// when the nesting is deeper than kMaxDepth.
std::optional<std::size_t> valueEnd(std::string_view s, std::size_t pos) {
  char c = s[pos];
  std::size_t i = pos;
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      // Skipping the byte after a backslash keeps \" from ending the string. If the backslash is
      // the last byte, the loop simply ends and the whole text is the extent.
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so "[1}" counts as closed after three bytes and the
    // parser then refuses the mismatch. Brackets inside strings are not counted: {"a":"}]"} ends
    // at its last brace.
    std::size_t depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        if (++depth > kMaxDepth) return std::nullopt;
      } else if (ch == '}' || ch == ']') {
        // The first character is an opening one, so depth is at least 1 here, and the return at 0
        // keeps it from wrapping below zero.
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Takes the longest run of number characters without checking their order. "1-2" is therefore
  // one malformed number, not two values, while "123abc" ends after the 3 and leaves "abc" as
  // trailing data.
  if (c == '-' || (c >= '0' && c <= '9')) {
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '+' || s[i] == '.' ||
                            s[i] == 'e' || s[i] == 'E')) {
      ++i;
    }
    return i;
  }
  // A full literal ends at its last letter, so "truex" is true followed by trailing data. A
  // misspelt one such as "nul" falls through to the run of letters below, and the parser gets the
  // whole word.
  std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
  if (s.substr(pos).starts_with(literal)) return pos + literal.size();
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  return i;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string parserDetail(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Names the field as the caller asked for it, not as the document spells it, and gives the kind of
// the value but not its content.
Error typeError(const nlohmann::ordered_json& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v), key, type);
}

// Thrown from the parser's callback at the first member whose name the same
// object already has, which ends the parse.
struct repeatedMember {
  // Spelled as in the document, not lower-cased: for {"sequence":1,"Sequence":5} the message names
  // "Sequence".
  std::string key;
};

// The parser's callback that refuses repeated member names: one set of the
// names seen (in lower case) per object being read.
class repeatGuard {
 public:
  // Returning true keeps what was just parsed, so the callback filters nothing and can stop the
  // parse only by throwing.
  bool operator()(int /*depth*/, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using event_t = nlohmann::ordered_json::parse_event_t;
    // Each object gets its own set, so the same name in a nested or sibling object is no repeat.
    // Arrays need no entry because they have no member names.
    if (event == event_t::object_start) {
      open_.emplace_back();
    } else if (event == event_t::object_end) {
      if (!open_.empty()) open_.pop_back();
    } else if (event == event_t::key && !open_.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open_.back().insert(lowerASCII(key)).second) throw repeatedMember{key};
    }
    return true;
  }

 private:
  // Folds ASCII letters only, in step with the EqualFoldASCII match in StrictObject::find; if the
  // two differed, a pair of names could pass here and still land on one field.
  static std::string lowerASCII(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
  // The innermost open object is last.
  std::vector<std::set<std::string>> open_;
};

}  // namespace

// Runs before each key and value. A value right after its key only clears the flag; anything else
// gets a comma unless it is the first in its container. In {"a":1,"b":2} the key a finds no
// member, 1 uses up the flag, and the key b writes the comma. At the top level nothing is written.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) out_ += ',';
    hasMember_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  // Pushed after separate(), which must still see the parent's flag on top to place the comma
  // before this object.
  hasMember_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Uncovers the parent's flag, already true since this object began, so the next member gets its
  // comma. Matching each End with the right Begin is up to the caller.
  if (!hasMember_.empty()) hasMember_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  hasMember_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!hasMember_.empty()) hasMember_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  separate();
  out_ += JsonQuote(key, mode_ == Mode::Canonical);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  separate();
  out_ += JsonQuote(v, mode_ == Mode::Canonical);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  separate();
  // The temporary that holds the digits lives until the end of the statement, after they have been
  // appended.
  out_ += fmt::format_int(v).c_str();
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  separate();
  out_ += fmt::format_int(v).c_str();
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  separate();
  // Neither checked nor escaped, in canonical mode too: the caller must pass exactly one complete
  // value, already in the spelling it wants.
  out_ += json;
  return *this;
}

std::string JsonQuote(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Bytes that need no escape are copied in runs: start is the first byte not yet written and i
  // the read position. Each escape first flushes [start, i) and then moves start past the escaped
  // bytes, or they would appear twice.
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kJSONHexDigits[b >> 4];
          out += kJSONHexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto d = DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD && d.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source: always escaped.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out += '"';
  return out;
}

// The extent is found first because nlohmann's parse refuses a range with anything but white space
// after the value. That would make trailing bytes look like a syntax error in the value itself.
Result<LeadingJSON> ParseLeadingJSON(std::string_view text, RepeatedMembers repeated) {
  std::size_t begin = skipSpace(text, 0);
  if (begin == text.size()) return Fail(Error("unexpected end of JSON input"));
  if (!isValueStart(text[begin])) {
    return Fail(Errorf("invalid JSON: invalid character {} looking for beginning of value", quoteChar(text[begin])));
  }
  auto end = valueEnd(text, begin);
  // Checked before the parser runs, so text nested too deeply never reaches it.
  if (!end) return Fail(Error("invalid JSON: exceeded max depth"));
  LeadingJSON out;
  try {
    const auto first = text.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = text.begin() + static_cast<std::ptrdiff_t>(*end);
    if (repeated == RepeatedMembers::Refuse) {
      out.value = nlohmann::ordered_json::parse(first, last, repeatGuard{});
    } else {
      out.value = nlohmann::ordered_json::parse(first, last);
    }
  } catch (const repeatedMember& r) {
    // repeatedMember is not a std::exception, so without its own handler it would leave this
    // function uncaught.
    return Fail(Wrap(ErrJSONRepeatedMember, fmt::format("json: repeated field {}", Quote(r.key))));
  } catch (const std::exception& e) {
    return Fail(Error("invalid JSON: " + parserDetail(e)));
  }

  std::size_t rest = skipSpace(text, *end);
  out.restOffset = rest;
  if (rest == text.size()) return out;
  // Data is the default, raised to Value only when a complete value is proved. "{} {" stays Data,
  // as does a second value nested too deeply. Only that one value is examined, so "1 2 x" reports
  // Value.
  out.rest = LeadingJSON::Rest::Data;
  if (isValueStart(text[rest])) {
    auto restEnd = valueEnd(text, rest);
    if (restEnd) {
      bool complete = false;
      try {
        // Checks the syntax without building a value; repeated members in the second value are not
        // looked for.
        complete = nlohmann::ordered_json::accept(text.begin() + static_cast<std::ptrdiff_t>(rest),
                                                  text.begin() + static_cast<std::ptrdiff_t>(*restEnd));
      } catch (const std::exception&) {
        complete = false;
      }
      if (complete) out.rest = LeadingJSON::Rest::Value;
    }
  }
  return out;
}

Result<nlohmann::ordered_json> ParseJSON(std::string_view text, RepeatedMembers repeated) {
  auto leading = ParseLeadingJSON(text, repeated);
  if (!leading) return Fail(leading.error());
  switch (leading->rest) {
    case LeadingJSON::Rest::None: return std::move(leading->value);
    case LeadingJSON::Rest::Value: return Fail(ErrJSONTrailingValue);
    case LeadingJSON::Rest::Data: break;
  }
  // Only Data gets here, which means at least one byte follows the value, so the index is within
  // the text.
  return Fail(Wrap(ErrJSONTrailingData,
                   fmt::format("invalid character {} after top-level value", quoteChar(text[leading->restOffset]))));
}

std::string_view JsonKind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return "number";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::null: return "null";
    default: return "value";
  }
}

// One flag per member, matched by position in iteration order; the object must not gain, lose or
// reorder members while this reader is in use.
StrictObject::StrictObject(const nlohmann::ordered_json* v) : obj_(v), claimed_(v->size(), false) {}

Result<StrictObject> StrictObject::From(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into object", JsonKind(v)));
  return StrictObject(&v);
}

const nlohmann::ordered_json* StrictObject::find(std::string_view key) {
  const nlohmann::ordered_json* exact = nullptr;
  const nlohmann::ordered_json* folded = nullptr;
  std::size_t index = 0;
  for (auto it = obj_->begin(); it != obj_->end(); ++it, ++index) {
    const std::string& name = it.key();
    if (!EqualFoldASCII(name, key)) continue;
    // Every spelling of the key belongs to this field, so none of them is unknown.
    claimed_[index] = true;
    if (name == key) exact = &it.value();
    folded = &it.value();
  }
  // With "Name", "name" and "NAME" present, asking for "name" gives the exact one wherever it
  // stands; without it, the last spelling wins.
  return exact != nullptr ? exact : folded;
}

Result<std::optional<std::string>> StrictObject::TakeString(std::string_view key) {
  const auto* m = find(key);
  // A null member was already claimed by find, so Finish does not call it unknown.
  if (m == nullptr || m->is_null()) return std::optional<std::string>{};
  if (!m->is_string()) return Fail(typeError(*m, key, "string"));
  return std::optional<std::string>{m->get_ref<const std::string&>()};
}

Result<std::optional<std::int64_t>> StrictObject::TakeInt(std::string_view key, std::int64_t min, std::int64_t max,
                                                          std::string_view typeName) {
  const auto* m = find(key);
  if (m == nullptr || m->is_null()) return std::optional<std::int64_t>{};
  // Must come before the signed test, because nlohmann's is_number_integer is true for unsigned
  // numbers too, and 18446744073709551615 read as signed would become -1. The parser stores every
  // non-negative integer that fits as unsigned.
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    // A negative max would become huge when cast to unsigned and let every value through, so it is
    // ruled out first.
    if (max < 0 || u > static_cast<std::uint64_t>(max)) return Fail(typeError(*m, key, typeName));
    auto v = static_cast<std::int64_t>(u);
    if (v < min) return Fail(typeError(*m, key, typeName));
    return std::optional<std::int64_t>{v};
  }
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    if (v < min || v > max) return Fail(typeError(*m, key, typeName));
    return std::optional<std::int64_t>{v};
  }
  // Floats too: a fraction or an exponent is no integer spelling.
  return Fail(typeError(*m, key, typeName));
}

Result<std::optional<std::uint64_t>> StrictObject::TakeUint(std::string_view key, std::uint64_t max,
                                                            std::string_view typeName) {
  const auto* m = find(key);
  if (m == nullptr || m->is_null()) return std::optional<std::uint64_t>{};
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u > max) return Fail(typeError(*m, key, typeName));
    return std::optional<std::uint64_t>{u};
  }
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return Fail(typeError(*m, key, typeName));
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v)};
  }
  return Fail(typeError(*m, key, typeName));
}

Result<std::optional<bool>> StrictObject::TakeBool(std::string_view key) {
  const auto* m = find(key);
  if (m == nullptr || m->is_null()) return std::optional<bool>{};
  if (!m->is_boolean()) return Fail(typeError(*m, key, "bool"));
  return std::optional<bool>{m->get<bool>()};
}

Result<std::optional<nlohmann::ordered_json>> StrictObject::TakeRaw(std::string_view key) {
  const auto* m = find(key);
  if (m == nullptr) return std::optional<nlohmann::ordered_json>{};
  // A copy, so it stays usable after the document is gone.
  return std::optional<nlohmann::ordered_json>{*m};
}

Result<void> StrictObject::Finish() const {
  std::size_t index = 0;
  for (auto it = obj_->begin(); it != obj_->end(); ++it, ++index) {
    // Reports the first unclaimed member in document order and stops there.
    if (!claimed_[index]) return Fail(Errorf("json: unknown field {}", Quote(it.key())));
  }
  return {};
}

}  // namespace korvane::base
