/*
 * Pins the canonical form of the request records from both sides: what the encoder writes and
 * which inputs the decoder refuses, down to the exact error text. Most cases start from one valid
 * document and change a single detail, so a failure points at one rule. The messages also fix
 * which stage does the refusing: the size check, the parser, the field reader or the final byte
 * comparison.
 */
#include "internal/sixfour/canonical.hpp"

#include <gtest/gtest.h>

#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::sixfour {
namespace {

using testing::H;

std::string decodeError(std::string_view bytes) {
  PrepareRequest r;
  auto res = DecodeCanonical(bytes, &r);
  return res ? std::string("ok") : res.error().Message();
}

// The hash members hold short text such as "c1" because decoding checks types and byte form, not
// whether a value would pass the builders.
const std::string kRequest =
    R"({"v":1,"txid":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI","instance":"tun0","foreign_ipv4":"5.6.7.8",)"
    R"("protected_tcp":[22,443,15001],"protected_udp":[53,15002],"ssh_port":22,)"
    R"("iran_config_sha256":"c1","iran_plan_sha256":"p1","iran_pending_receipt_sha256":"r1","expires_at":1800000300})";

TEST(SixFourCanonical, RequestRoundTripsByteForByte) {
  PrepareRequest r;
  ASSERT_TRUE(DecodeCanonical(kRequest, &r));
  EXPECT_EQ(r.TXID, testing::TXIDOf(0x42));
  EXPECT_EQ(*Canonical(r), kRequest);
  EXPECT_EQ(*CanonicalHash(r), base::Sha256Hex(kRequest));
}

TEST(SixFourCanonical, RefusesEveryOtherSpelling) {
  // Changes the first occurrence only. The check names a pattern that no longer occurs in the
  // document, before std::string::replace throws for that position.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string notCanonical = "6to4 JSON is not in its exact canonical form";
  struct Case {
    // The expected text shows how far each input gets. A wrong number type or an unknown "x" stops
    // in the field reader, while "V" for "v" and a repeated "v" get past it and fail on the bytes.
    // The reordering case takes "v":1 from the front and puts it back just before "instance".
    std::string name, input, want;
  } cases[] = {
      {"trailing line feed", kRequest + "\n", notCanonical},
      {"leading blank", " " + kRequest, notCanonical},
      {"blank after colon", replace(kRequest, R"("v":1)", R"("v": 1)"), notCanonical},
      {"members reordered", replace(replace(kRequest, R"("v":1,"txid")", R"("txid")"), R"("instance")", R"("v":1,"instance")"),
       notCanonical},
      {"missing member", replace(kRequest, R"("ssh_port":22,)", ""), notCanonical},
      {"duplicated member", replace(kRequest, R"("v":1,)", R"("v":1,"v":1,)"), notCanonical},
      {"member in other case", replace(kRequest, R"("v":1)", R"("V":1)"), notCanonical},
      {"escaped letter", replace(kRequest, "tun0", R"(\u0074un0)"), notCanonical},
      {"1.0 for 1", replace(kRequest, R"("v":1,)", R"("v":1.0,)"),
       "decode 6to4 canonical JSON: json: cannot unmarshal number into field v of type int64"},
      {"1e0 for 1", replace(kRequest, R"("v":1,)", R"("v":1e0,)"),
       "decode 6to4 canonical JSON: json: cannot unmarshal number into field v of type int64"},
      {"number as text", replace(kRequest, R"("v":1,)", R"("v":"1",)"),
       "decode 6to4 canonical JSON: json: cannot unmarshal string into field v of type int64"},
      {"unknown member", replace(kRequest, R"("v":1,)", R"("v":1,"x":2,)"),
       "decode 6to4 canonical JSON: json: unknown field \"x\""},
      {"two documents", kRequest + kRequest, "6to4 canonical JSON has a trailing value"},
      {"trailing junk", kRequest + "x", notCanonical},
      {"empty", "", "6to4 canonical JSON input is invalid"},
      {"not JSON", "{",
       "decode 6to4 canonical JSON: invalid JSON: parse error at line 1, column 2: syntax error while parsing "
       "object key - unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeError(c.input), c.want) << c.name;
  }
  EXPECT_EQ(decodeError(kRequest), "ok");
  // A null destination must come back as an error and not be dereferenced.
  EXPECT_EQ(DecodeCanonical<PrepareRequest>(kRequest, nullptr).error().Message(), "6to4 canonical JSON input is invalid");
}

TEST(SixFourCanonical, EscapesHTMLCharactersAndLineSeparators) {
  DecisionRequest r{1, "a<b>&c\xe2\x80\xa8", "x", 1};
  EXPECT_EQ(*Canonical(r), R"({"v":1,"decision":"a\u003cb\u003e\u0026c\u2028","reason_code":"x","decided_at":1})");
  DecisionRequest back;
  EXPECT_TRUE(DecodeCanonical(*Canonical(r), &back));
  EXPECT_EQ(back.Decision, r.Decision);
  // The same text written with a bare "<" is another spelling.
  EXPECT_EQ(DecodeCanonical(std::string_view(R"({"v":1,"decision":"<","reason_code":"x","decided_at":1})"), &back)
                .error()
                .Message(),
            "6to4 JSON is not in its exact canonical form");
}

TEST(SixFourCanonical, NullAndEmptyListsStayApart) {
  // The two variants swap null and [] between the lists, so each list is tried in both states.
  for (std::string_view lists : {R"("protected_tcp":null,"protected_udp":[])", R"("protected_tcp":[],"protected_udp":null)"}) {
    std::string doc = std::string(R"({"v":1,"txid":"t","instance":"i","foreign_ipv4":"f",)") + std::string(lists) +
                      R"(,"ssh_port":22,"iran_config_sha256":"","iran_plan_sha256":"","iran_pending_receipt_sha256":"","expires_at":0})";
    PrepareRequest r;
    ASSERT_TRUE(DecodeCanonical(doc, &r)) << doc;
    EXPECT_EQ(*Canonical(r), doc);
  }
  // The same distinction for a record built in memory, without a decoder having set the lists.
  PrepareRequest r;
  r.ProtectedTCP.reset();
  r.ProtectedUDP = std::vector<std::uint16_t>{};
  EXPECT_NE(Canonical(r)->find(R"("protected_tcp":null,"protected_udp":[])"), std::string::npos);
}

TEST(SixFourCanonical, SizeBound) {
  // A reason code long enough to make the document exactly 65536 bytes.
  DecisionRequest r{1, "abort", "", 1};
  // Size with an empty reason code. The letter "a" needs no escape, so each one added grows the
  // document by exactly one byte.
  const std::size_t base = Canonical(r)->size();
  r.ReasonCode = std::string(kMaxCanonicalBytes - base, 'a');
  auto exact = Canonical(r);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), kMaxCanonicalBytes);
  DecisionRequest back;
  EXPECT_TRUE(DecodeCanonical(*exact, &back));
  r.ReasonCode += "a";
  EXPECT_EQ(Canonical(r).error().Message(), "6to4 value cannot be encoded canonically");
  // The added blank makes 65537 bytes, so the size check answers first; on a shorter document the
  // same blank would give the not-canonical error.
  EXPECT_EQ(DecodeCanonical(*exact + " ", &back).error().Message(), "6to4 canonical JSON input is invalid");
}

}  // namespace
}  // namespace korvane::sixfour
