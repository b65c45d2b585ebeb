/*
 * Fixes the exact bytes the JSON writer produces, the errors the reader gives, and the field rules
 * of StrictObject. The later tests parse a text into a named value, open a StrictObject on it,
 * take fields and then call Finish, which is the order real readers follow. A small record at the
 * end joins both halves: it is decoded strictly, written back in canonical mode and compared with
 * the input. Messages are compared in full in most cases, so a change of wording fails here.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "internal/base/text.hpp"

namespace korvane::base {
namespace {

using ojson = nlohmann::ordered_json;

TEST(JsonQuote, CompactAndCanonicalEscapes) {
  struct Case {
    std::string in, compact, canonical;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain /text", R"("plain /text")", R"("plain /text")"},
      {"<a>&b", R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\x85", "\"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\x85\"",
       "\"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\x85\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in, false), c.compact) << Quote(c.in);
    EXPECT_EQ(JsonQuote(c.in, true), c.canonical) << Quote(c.in);
  }
}

TEST(JsonWriter, SeparatorsAndValues) {
  // The nested empty containers check that closing one brings back its parent's comma state: the
  // false after {} must still get a comma, and the first element of each array must not.
  JsonWriter w;
  w.BeginObject()
      .Key("a")
      .Int(std::numeric_limits<std::int64_t>::min())
      .Key("b")
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Key("empty")
      .BeginArray()
      .EndArray()
      .Key("absent")
      .Null()
      .Key("list")
      .BeginArray()
      .String("x")
      .Bool(true)
      .BeginObject()
      .EndObject()
      .Bool(false)
      .BeginArray()
      .Int(0)
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw(R"({"z":1})")
      .Key("<k>")
      .String("<v>")
      .EndObject();
  // Both integer extremes are written in full, and in the default mode the angle brackets stay
  // unescaped.
  EXPECT_EQ(w.str(), R"({"a":-9223372036854775808,"b":18446744073709551615,"empty":[],"absent":null,)"
                     R"("list":["x",true,{},false,[0]],"raw":{"z":1},"<k>":"<v>"})");
  JsonWriter c(JsonWriter::Mode::Canonical);
  c.BeginObject().Key("<k>").String("a&b").EndObject();
  EXPECT_EQ(c.Take(), R"({"\u003ck\u003e":"a\u0026b"})");
  JsonWriter scalar;
  scalar.String("\xe2\x80\xa8");
  EXPECT_EQ(scalar.str(), R"("\u2028")");
}

TEST(ParseJSON, OneValueWithWhiteSpace) {
  // The strings that contain an escaped quote, a brace or a bracket check that the search for the
  // end of a value is not misled by them.
  for (std::string_view ok : {"{}", " \t\r\n{} \n", "{}\n", "[1,2]", "\"a\\\"}\" ", "{\"a\":\"}]\"}", "0", "-1.5e3",
                              "true", "null"}) {
    auto v = ParseJSON(ok);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(v.has_value()) << Quote(ok) << ": " << v.error().Message();
  }
  auto v = ParseJSON(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  // Member order is kept; a repeated key keeps its last value.
  EXPECT_EQ(v->dump(), R"({"b":3,"a":2})");
  // TakeInt and TakeUint rely on these kinds: a non-negative integer is stored as unsigned, a
  // negative one as signed, and 1.0 stays a float although it has no fraction.
  auto n = ParseJSON(R"([1,-1,1.0,18446744073709551615])");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE((*n)[0].is_number_unsigned());
  EXPECT_TRUE((*n)[1].is_number_integer());
  EXPECT_TRUE((*n)[2].is_number_float());
  EXPECT_EQ((*n)[3].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

// Files the programs write never repeat a member: read as such, a repeat in
// any object, in any case, is refused rather than letting one value win.
TEST(ParseJSON, RepeatedMembersRefusedWhereAsked) {
  struct Case {
    std::string in;
    std::string key;  // the repeat refused; empty: none
  };
  // The last two rows must pass: one has b in three different objects, the other has text inside a
  // string that looks like a member, and a name that differs from "a" only by a trailing NUL.
  const Case cases[] = {
      {R"({"sequence":1,"pair_id":"p","sequence":5})", "sequence"},
      {R"({"sequence":1,"Sequence":5})", "Sequence"},
      {R"({"a":{"b":1,"b":2}})", "b"},
      {R"([{"a":1},{"a":2,"c":[{"d":1,"D":2}]}])", "D"},
      {R"({"a":{"b":1},"b":2,"c":{"b":3}})", ""},
      {R"({"a":"\"a\":1","a\u0000":2})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Read without the option first, so that a later refusal can come only from the repeat and not
    // from bad syntax.
    auto kept = ParseJSON(c.in);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    auto v = ParseJSON(c.in, RepeatedMembers::Refuse);
    if (c.key.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, *kept);
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), ErrJSONRepeatedMember));
    EXPECT_EQ(v.error().Message(), "json: repeated field \"" + c.key + "\"");
  }
  // Trailing bytes are judged as without the option.
  EXPECT_TRUE(Is(ParseJSON("{} {}", RepeatedMembers::Refuse).error(), ErrJSONTrailingValue));
}

TEST(ParseJSON, EmptyAndInvalidInput) {
  for (std::string_view empty : {"", "   ", "\n\r\t"}) {
    auto v = ParseJSON(empty);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "unexpected end of JSON input");
  }
  // These fail at different stages: "]" and the byte order mark cannot start a value, "[1,2" is
  // never closed, and "[1 2]" has a clear end but bad syntax inside. All share one prefix and none
  // may pass for a trailing-bytes error.
  for (std::string_view bad : {"{\"a\":}", "[1,2", "nul", "{'a':1}", "\xef\xbb\xbf{}", "]", "-", "\"\\x\"",
                               "[1 2]", "\"a\xff\""}) {
    auto v = ParseJSON(bad);
    ASSERT_FALSE(v.has_value()) << Quote(bad);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(v.error().Message().rfind("invalid JSON: ", 0), 0u) << v.error().Message();
    EXPECT_FALSE(Is(v.error(), ErrJSONTrailingData));
    EXPECT_FALSE(Is(v.error(), ErrJSONTrailingValue));
  }
  EXPECT_EQ(ParseJSON("x").error().Message(), "invalid JSON: invalid character 'x' looking for beginning of value");
}

TEST(ParseJSON, TrailingValueVersusTrailingData) {
  struct Case {
    std::string in;
    bool value;  // a second complete value follows
    std::string message;
  };
  // "{} {" begins like a second value but does not complete one, so it counts as data. In "123abc"
  // and "truex" the first value ends where its own characters do, with no space needed.
  const Case cases[] = {
      {"{} {}", true, "trailing JSON value"},
      {"{}{\"a\":[1]}\n", true, "trailing JSON value"},
      {"1 2", true, "trailing JSON value"},
      {"\"a\\\"b\" null", true, "trailing JSON value"},
      {"{}x", false, "invalid character 'x' after top-level value"},
      {"{} {", false, "invalid character '{' after top-level value"},
      {"123abc", false, "invalid character 'a' after top-level value"},
      {"truex", false, "invalid character 'x' after top-level value"},
      {"{}'", false, "invalid character '\\'' after top-level value"},
      {"{}\"", false, "invalid character '\"' after top-level value"},
      {"{}\x01", false, "invalid character '\\x01' after top-level value"},
      {"[]]", false, "invalid character ']' after top-level value"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_FALSE(v.has_value()) << Quote(c.in);
    EXPECT_EQ(v.error().Message(), c.message) << Quote(c.in);
    EXPECT_EQ(Is(v.error(), ErrJSONTrailingValue), c.value) << Quote(c.in);
    EXPECT_EQ(Is(v.error(), ErrJSONTrailingData), !c.value) << Quote(c.in);

    // The leading parse keeps the first value and says what follows it.
    auto leading = ParseLeadingJSON(c.in);
    ASSERT_TRUE(leading.has_value()) << Quote(c.in);
    EXPECT_EQ(leading->rest, c.value ? LeadingJSON::Rest::Value : LeadingJSON::Rest::Data) << Quote(c.in);
    // Cutting at restOffset leaves the first value and its white space, which must parse alone to
    // the same value. For "{} {}" the offset is 3 and the cut text is "{} ".
    EXPECT_EQ(leading->value, ParseJSON(c.in.substr(0, leading->restOffset)).value()) << Quote(c.in);
  }
  auto alone = ParseLeadingJSON(" {\"a\":1}\n");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->rest, LeadingJSON::Rest::None);
  EXPECT_EQ(alone->value["a"], 1);
}

TEST(ParseJSON, RefusesExcessiveNesting) {
  // Twice the limit of 10000, and correctly closed, so depth is the only reason to refuse it.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto v = ParseJSON(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "invalid JSON: exceeded max depth");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(ParseJSON(ok).has_value());
}

// A bad text fails the test but still returns a null value, so the caller can go on. Callers keep
// the result in a variable because StrictObject reads it in place; passing a temporary to From
// does not compile.
ojson parse(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.value_or(ojson{});
}

TEST(StrictObject, RefusesNonObjects) {
  for (auto [text, kind] : {std::pair{"[]", "array"}, {"null", "null"}, {"\"x\"", "string"}, {"1", "number"},
                            {"true", "bool"}}) {
    auto v = parse(text);
    auto o = StrictObject::From(v);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), fmt::format("json: cannot unmarshal {} into object", kind));
  }
}

TEST(StrictObject, ExactKeyThenCaseInsensitive) {
  {
    // The exact spelling stands between two others, so neither taking the first match nor taking
    // the last would give the right answer.
    auto v = parse(R"({"Name":"folded","name":"exact","NAME":"later"})");
    auto o = StrictObject::From(v);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->TakeString("name").value(), "exact");
    EXPECT_TRUE(o->Finish().has_value());  // every spelling belongs to the field
  }
  {
    auto v = parse(R"({"NAME":"first","Name":"last"})");
    auto o = StrictObject::From(v);
    EXPECT_EQ(o->TakeString("name").value(), "last");
    EXPECT_TRUE(o->Finish().has_value());
  }
  {
    auto v = parse(R"({"a":1})");
    auto o = StrictObject::From(v);
    // value() unwraps the Result and leaves the optional: an absent member is a success without a
    // value, not an error.
    EXPECT_EQ(o->TakeString("missing").value(), std::nullopt);
    EXPECT_EQ(o->TakeInt("a", 0, 10, "int").value(), 1);
  }
}

TEST(StrictObject, UnknownFieldNamedByItsKey) {
  // In the raw literal \n is a JSON escape, so the key holds a real line feed, which the message
  // must show escaped again. Both b and c are unclaimed; the earlier one is reported.
  auto v = parse(R"({"a":1,"b\n":2,"c":3})");
  auto o = StrictObject::From(v);
  ASSERT_TRUE(o->TakeInt("a", 0, 10, "int").has_value());
  auto done = o->Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), R"(json: unknown field "b\n")");
}

TEST(StrictObject, IntegerRangesAndKinds) {
  struct Case {
    std::string member;
    std::optional<std::int64_t> want;  // nullopt: refused
    std::string kind;
  };
  // 1.0 and 1e2 are whole numbers in value, yet the parser stores them as floats, so they are
  // refused with the kind "number".
  const Case cases[] = {
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"65536", std::nullopt, "number"},
      {"-1", std::nullopt, "number"},
      {"1.0", std::nullopt, "number"},
      {"1e2", std::nullopt, "number"},
      {"\"1\"", std::nullopt, "string"},
      {"true", std::nullopt, "bool"},
      {"[1]", std::nullopt, "array"},
      {"{}", std::nullopt, "object"},
  };
  for (const auto& c : cases) {
    auto v = parse("{\"port\":" + c.member + "}");
    auto o = StrictObject::From(v);
    // The range comes from the two limits; "uint16" is used only in the message.
    auto got = o->TakeInt("port", 0, 65535, "uint16");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.member << ": " << got.error().Message();
      // The first star opens the Result, the second the optional inside it.
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.member;
      EXPECT_EQ(got.error().Message(), "json: cannot unmarshal " + c.kind + " into field port of type uint16");
    }
  }
  // "over" is one past the signed maximum and still fits an unsigned number, so the range check
  // refuses it. "uover" is 2 to the power of 64 and fits no integer type, so the parser makes it a
  // float and it is refused by kind.
  auto v = parse(R"({"max":9223372036854775807,"over":9223372036854775808,"min":-9223372036854775808,)"
                 R"("umax":18446744073709551615,"uover":18446744073709551616,"neg":-1})");
  auto o = StrictObject::From(v);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(o->TakeInt("max", kMin, kMax, "int64").value(), kMax);
  EXPECT_EQ(o->TakeInt("min", kMin, kMax, "int64").value(), kMin);
  EXPECT_EQ(o->TakeInt("over", kMin, kMax, "int64").error().Message(),
            "json: cannot unmarshal number into field over of type int64");
  EXPECT_EQ(o->TakeUint("umax", std::numeric_limits<std::uint64_t>::max(), "uint64").value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(o->TakeUint("uover", std::numeric_limits<std::uint64_t>::max(), "uint64").has_value());
  EXPECT_EQ(o->TakeUint("neg", 100, "uint8").error().Message(),
            "json: cannot unmarshal number into field neg of type uint8");
  // Passes although several takes failed above: a member is claimed when it is found, before its
  // type and range are judged.
  EXPECT_TRUE(o->Finish().has_value());
}

TEST(StrictObject, NullIsAbsentButRawKeepsIt) {
  auto v = parse(R"({"s":null,"i":null,"u":null,"b":null,"list":null,"empty":[]})");
  auto o = StrictObject::From(v);
  EXPECT_EQ(o->TakeString("s").value(), std::nullopt);
  EXPECT_EQ(o->TakeInt("i", 0, 1, "int").value(), std::nullopt);
  EXPECT_EQ(o->TakeUint("u", 1, "uint").value(), std::nullopt);
  EXPECT_EQ(o->TakeBool("b").value(), std::nullopt);
  // The optional is filled and holds a JSON null, which is how a caller tells "list":null from a
  // missing list.
  auto list = o->TakeRaw("list").value();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->is_null());
  auto empty = o->TakeRaw("empty").value();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_array());
  EXPECT_EQ(o->TakeRaw("gone").value(), std::nullopt);
  // Members that read as absent because they are null still count as claimed.
  EXPECT_TRUE(o->Finish().has_value());
}

TEST(StrictObject, BoolAndStringKinds) {
  auto v = parse(R"({"b":"true","s":1,"ok":false})");
  auto o = StrictObject::From(v);
  EXPECT_EQ(o->TakeBool("b").error().Message(), "json: cannot unmarshal string into field b of type bool");
  EXPECT_EQ(o->TakeString("s").error().Message(), "json: cannot unmarshal number into field s of type string");
  // Holds only if the optional is filled; an absent member would not compare equal to false.
  EXPECT_EQ(o->TakeBool("ok").value(), false);
}

// A small record decoded strictly and written back canonically: the text is
// accepted only when the two are byte for byte the same.
struct Record {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::vector<std::string>> tags;  // absent (null) differs from empty ([])
};

// Stops at the first failure and passes it on. The parsed value must stay alive until Finish
// because the reader points into it. A missing id or name becomes 0 or empty text, which is no
// error here but shows up once the record is written back.
Result<Record> decodeRecord(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return Fail(v.error());
  auto o = StrictObject::From(*v);
  if (!o) return Fail(o.error());
  Record r;
  auto id = o->TakeInt("id", 0, 1000, "int64");
  if (!id) return Fail(id.error());
  r.id = id->value_or(0);
  auto name = o->TakeString("name");
  if (!name) return Fail(name.error());
  r.name = name->value_or("");
  auto tags = o->TakeRaw("tags");
  if (!tags) return Fail(tags.error());
  // The outer test is for a missing member, the inner one for null; both leave tags unset.
  if (*tags && !(*tags)->is_null()) {
    if (!(*tags)->is_array()) return Fail(Error("tags is not a list"));
    // Filled before the loop, so that [] gives an empty list and not an unset one.
    r.tags.emplace();
    for (const auto& t : **tags) {
      if (!t.is_string()) return Fail(Error("tag is not text"));
      r.tags->push_back(t.get<std::string>());
    }
  }
  auto done = o->Finish();
  if (!done) return Fail(done.error());
  return r;
}

// Writes all three members in a fixed order, with null for unset tags, so each record has exactly
// one text.
std::string encodeRecord(const Record& r) {
  JsonWriter w(JsonWriter::Mode::Canonical);
  w.BeginObject().Key("id").Int(r.id).Key("name").String(r.name).Key("tags");
  if (!r.tags) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : *r.tags) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

bool canonical(std::string_view text) {
  auto r = decodeRecord(text);
  return r.has_value() && encodeRecord(*r) == text;
}

TEST(CanonicalJSON, OnlyTheExactSpellingRoundTrips) {
  EXPECT_TRUE(canonical(R"({"id":7,"name":"a\u003cb","tags":null})"));
  EXPECT_TRUE(canonical(R"({"id":7,"name":"a\u003cb","tags":[]})"));
  EXPECT_TRUE(canonical(R"({"id":7,"name":"x","tags":["p","q"]})"));
  // The first seven decode without error and fail only in the comparison; a missing tags member,
  // for example, comes back as "tags":null. The last four are already refused while decoding.
  for (std::string_view other : {
           R"({"id":7,"name":"a<b","tags":null})",         // unescaped <
           R"({"id":7,"name":"\u0061","tags":null})",       // escaped letter
           R"({"name":"x","id":7,"tags":null})",            // reordered
           R"({"ID":7,"name":"x","tags":null})",            // other letter case
           R"({"id":7,"name":"x"})",                        // missing member
           R"({"id":7,"name":"x","tags":null} )",           // white space
           "{\"id\":7,\"name\":\"x\",\"tags\":null}\n",     // trailing line feed
           R"({"id":7.0,"name":"x","tags":null})",          // another number spelling
           R"({"id":"7","name":"x","tags":null})",          // number as text
           R"({"id":7,"name":"x","tags":null,"more":1})",   // unknown member
           R"({"id":7,"name":"x","tags":null}{})",          // second value
       }) {
    EXPECT_FALSE(canonical(other)) << other;
  }
  // null and [] decode apart and encode back as they came.
  EXPECT_FALSE(decodeRecord(R"({"id":1,"name":"","tags":null})")->tags.has_value());
  // The arrow reaches through the Result and then the optional, so this also needs the list to be
  // set, not just empty.
  EXPECT_TRUE(decodeRecord(R"({"id":1,"name":"","tags":[]})")->tags->empty());
}

}  // namespace
}  // namespace korvane::base
