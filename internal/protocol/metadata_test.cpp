/*
 * Exercises the metadata and close codecs through tables of inputs with their expected messages,
 * round trips and exact encoded bytes. Most cases start from a small valid tcp value and break one
 * rule, so the message shows which check fired. Several inputs sit just past a limit, and the
 * error texts are compared literally, so rewording a message in the codec means changing the
 * tables as well.
 */
#include "internal/protocol/metadata.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/protocol/frame.hpp"

namespace korvane::protocol {
namespace {

// Gives a value that is valid when host and port are, so a case need only change the member it is
// about.
OpenMetadata tcp(std::string host, std::uint16_t port) {
  OpenMetadata m;
  m.Network = "tcp";
  m.TargetHost = std::move(host);
  m.TargetPort = port;
  return m;
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
// The view refers to the string's own bytes. A temporary passed in lives until the end of the full
// expression, so the decode call has to be in that same expression.
base::ByteView view(const std::string& s) { return base::AsBytes(s); }

TEST(OpenMetadata, ValidationTable) {
  struct Case {
    const char* name;
    OpenMetadata m;
    std::string want;  // empty: valid
  };
  OpenMetadata l3;
  l3.Network = "l3";
  OpenMetadata l3port = l3;
  l3port.TargetPort = 1;
  OpenMetadata sctp = tcp("h", 1);
  sctp.Network = "sctp";
  OpenMetadata tabValue = tcp("h", 1);
  tabValue.Metadata["k"] = "a\tb";
  OpenMetadata c1Value = tcp("h", 1);
  // U+0085 is a control character in Unicode, but its bytes C2 85 are neither below 0x20 nor 0x7f,
  // so this case is expected to be valid.
  c1Value.Metadata["k"] = "a\u0085b";
  OpenMetadata many = tcp("h", 1);
  for (int i = 0; i < 17; i++) many.Metadata["k" + std::to_string(i)] = "v";
  OpenMetadata heavy = tcp("h", 1);
  // 16 entries: keys "kNN" (3 bytes), values 125 bytes, plus one extra byte: 16*128+1 = 2049.
  for (int i = 0; i < 16; i++) heavy.Metadata[fmt::format("k{:02}", i)] = std::string(125, 'v');
  // This value grows to 126 bytes, still well under its own limit of 256, so only the total can
  // fail.
  heavy.Metadata["k00"] += "v";
  OpenMetadata badUTF8 = tcp("h", 1);
  // The byte 0xff cannot occur anywhere in UTF-8, so one byte is enough to reach the encoding
  // check.
  badUTF8.MapID = "\xff";
  OpenMetadata emptyKey = tcp("h", 1);
  emptyKey.Metadata[""] = "v";
  OpenMetadata longKey = tcp("h", 1);
  longKey.Metadata[std::string(65, 'k')] = "v";
  const Case cases[] = {
      {"tcp", tcp("10.0.0.5", 443), ""},
      {"tcp port 0", tcp("10.0.0.5", 0), "protocol: tcp/udp stream requires target_host and target_port"},
      {"l3", l3, ""},
      {"l3 port", l3port, "protocol: l3 stream cannot specify target_port"},
      {"sctp", sctp, "protocol: unsupported network \"sctp\""},
      {"long host", tcp(std::string(254, 'h'), 1), "protocol: target_host is 254 bytes, maximum is 253"},
      {"tab", tabValue, "protocol: metadata value contains control characters"},
      {"c1", c1Value, ""},
      {"17 entries", many, "protocol: metadata has 17 entries, maximum is 16"},
      {"2049 bytes", heavy, "protocol: metadata uses 2049 bytes, maximum is 2048"},
      {"bad utf8", badUTF8, "protocol: map_id is not valid UTF-8"},
      {"empty key", emptyKey, "protocol: metadata key is empty"},
      {"long key", longKey, "protocol: metadata key is 65 bytes, maximum is 64"},
  };
  for (const auto& c : cases) {
    auto r = c.m.Validate();
    if (c.want.empty()) {
      // The streamed r.error() is evaluated only if the expectation fails, so it is not read from
      // a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from asking a successful result
      // for its error.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST(OpenMetadata, EncodingIsCompactOrderedAndEscaped) {
  OpenMetadata m = tcp("10.0.0.5", 443);
  m.MapID = "web";
  m.Metadata = {{"z", "<&>"}, {"a", "\u2028"}};
  auto enc = EncodeOpenMetadata(m);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  EXPECT_EQ(text(*enc),
            R"({"network":"tcp","target_host":"10.0.0.5","target_port":443,"map_id":"web",)"
            R"("metadata":{"a":"\u2028","z":"\u003c\u0026\u003e"}})");
  auto back = DecodeOpenMetadata(*enc);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);

  OpenMetadata l3;
  l3.Network = "l3";
  // An l3 value with nothing else set shows that the empty host, zero port, empty map ID and empty
  // map are omitted.
  EXPECT_EQ(text(*EncodeOpenMetadata(l3)), R"({"network":"l3"})");
}

TEST(OpenMetadata, EscapingCountsTowardTheBound) {
  OpenMetadata m = tcp("h", 1);
  // 10 values of 200 '<' are 2000 raw bytes but 12000 encoded.
  for (int i = 0; i < 10; i++) m.Metadata[fmt::format("k{}", i)] = std::string(200, '<');
  // Ten entries of 2 + 200 bytes make 2020, inside the raw limit of 2048. This rules out the field
  // checks, so the refusal below can only come from the encoded size.
  ASSERT_TRUE(m.Validate().has_value());
  auto enc = EncodeOpenMetadata(m);
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(base::Is(enc.error(), ErrPayloadTooLarge));
  // Only the start is compared, which leaves the exact encoded size open.
  EXPECT_TRUE(enc.error().Message().starts_with("protocol: frame payload exceeds limit: open metadata is "));
}

TEST(OpenMetadata, DecodingTable) {
  struct Case {
    std::string payload;
    std::string want;  // empty: valid
  };
  // Accepted rows include a trailing newline and field names in another letter case. The payload
  // of 8193 spaces is one byte over the limit and must be refused for its size, before the parser
  // sees it.
  const Case cases[] = {
      {R"({"network":"tcp","target_host":"h","target_port":1})", ""},
      {"{\"network\":\"tcp\",\"target_host\":\"h\",\"target_port\":1}\n", ""},
      {R"({"NETWORK":"tcp","Target_Host":"h","target_port":1})", ""},
      {R"({"network":"tcp","target_host":"h","target_port":1,"mode":"x"})",
       "protocol: decode open metadata: json: unknown field \"mode\""},
      {R"({"network":"tcp","target_host":"h","target_port":1}{})", "protocol: trailing JSON value in open metadata"},
      {R"({"network":"tcp","target_host":"h","target_port":70000})", "protocol: decode open metadata: "},
      {R"({"network":"tcp","target_host":"h","target_port":1.5})", "protocol: decode open metadata: "},
      {R"({"network":"tcp","target_host":"h"})", "protocol: tcp/udp stream requires target_host and target_port"},
      {"", "protocol: invalid frame payload: open metadata is 0 bytes"},
      {std::string(8193, ' '), "protocol: invalid frame payload: open metadata is 8193 bytes"},
      {R"({"network":"tcp","target_host":"h","target_port":1} x)", "protocol: trailing open metadata: "},
      {R"([1])", "protocol: decode open metadata: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeOpenMetadata(view(c.payload));
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.payload << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.payload;
    // A wanted text ending in a space is a prefix, used where the parser's own wording follows;
    // any other must match in full. Empty texts have already left through the continue, so back()
    // has a character to read.
    if (c.want.back() == ' ') {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The table compares texts only. This checks that the cause can still be recognised with
  // base::Is after the message has been wrapped.
  auto trailing = DecodeOpenMetadata(view(R"({"network":"l3"}{})"));
  EXPECT_TRUE(base::Is(trailing.error(), base::ErrJSONTrailingValue));
}

// Code 0x0102 has two different bytes, so the comparison would expose a swapped byte order.
TEST(CloseInfo, Codec) {
  auto enc = EncodeCloseInfo(0x0102, "bye");
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, (base::Bytes{1, 2, 'b', 'y', 'e'}));
  auto dec = DecodeCloseInfo(*enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->Code, 0x0102);
  EXPECT_EQ(dec->Message, "bye");

  // Two bytes are the shortest valid payload: a code with an empty message.
  auto two = DecodeCloseInfo(base::Bytes{0, 6});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Code, 6);
  EXPECT_EQ(two->Message, "");

  // One more than the longest payload, 2 + 1024 = 1026 bytes. The message reports the whole
  // payload length, code included, whereas the encoder's error further down counts the text alone.
  auto tooLong = DecodeCloseInfo(base::Bytes(1027, 'a'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "protocol: invalid frame payload: invalid close payload length 1027");
  EXPECT_TRUE(base::Is(tooLong.error(), ErrInvalidPayload));
  EXPECT_EQ(DecodeCloseInfo(base::Bytes{1}).error().Message(),
            "protocol: invalid frame payload: invalid close payload length 1");
  EXPECT_EQ(EncodeCloseInfo(1, "a\nb").error().Message(), "protocol: close message contains control characters");
  EXPECT_EQ(EncodeCloseInfo(1, std::string(1025, 'a')).error().Message(),
            "protocol: close message is 1025 bytes, maximum is 1024");
}

}  // namespace
}  // namespace korvane::protocol
