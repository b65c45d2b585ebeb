/*
 * Exercises Decode, the configuration check and the address helpers it relies on, mostly by
 * comparing complete error texts. Doc holds a valid configuration as TOML fragments; a test
 * changes a few keys, str() renders the file, and decodeError returns the resulting message or an
 * empty string. Because the starting file passes the check, an exact match shows that the change
 * triggered the listed problems, in that order, and no others. Expected validation messages go
 * through invalid(), which joins them the way ValidationError does. Later tests skip the text form
 * and call Check, Validate, ParseIP, SplitHostPort and TargetHostAllowed directly.
 */
#include "internal/config/config.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/address.hpp"

namespace korvane::config {
namespace {

using namespace std::chrono_literals;

// A whole configuration file built from a valid one: keys are set, replaced
// or removed by dotted path, and raw TOML (array tables) may follow.
class Doc {
 public:
  // The smallest setup the tests rely on being accepted: explicit mode with no maps, endpoints or
  // ranges. Two values sit right at the datagram limit, since 16777216 queue bytes over 256
  // streams gives 65536 bytes each, one more than a 65535-byte datagram. Changing them shifts the
  // results of the datagram tests. schema_version must stay the first call, because it creates the
  // headerless root section at the front.
  Doc() {
    set("schema_version", "1");
    set("node.role", "\"iran\"");
    set("node.name", "\"hub-1\"");
    set("node.state_dir", "\"/var/lib/korvane\"");
    set("node.credentials_dir", "\"/etc/korvane/credentials\"");
    set("node.node_key_file", "\"/etc/korvane/credentials/node.key\"");
    set("transport.mode", "\"forward\"");
    set("transport.profile", "\"smart_secure\"");
    set("transport.security_floor", "\"encrypted\"");
    set("transport.session_pool", "4");
    set("transport.max_streams", "256");
    set("transport.max_frame_bytes", "65535");
    set("transport.queue_bytes", "16777216");
    set("transport.tls.min_version", "\"1.3\"");
    set("transport.reconnect.initial_backoff", "\"1s\"");
    set("transport.reconnect.max_backoff", "\"30s\"");
    set("transport.reconnect.jitter_percent", "20");
    set("forwarding.mode", "\"explicit\"");
    set("health.interval", "\"5s\"");
    set("health.failure_threshold", "3");
    set("health.recovery_threshold", "2");
    set("health.probe_rounds", "3");
    set("health.max_probe_bytes", "65536");
    set("network.mss_clamp", "\"auto\"");
  }

  // The value is pasted in as raw TOML, so a string has to bring its own quotes; this also lets a
  // test supply a value of the wrong type. A path without a dot goes to the root section, which is
  // how a test can turn observability into the scalar 3.
  Doc& set(const std::string& path, const std::string& value) {
    auto [section, key] = split(path);
    auto& entries = sectionEntries(section);
    // Replacing in place keeps the file free of a repeated key, which TOML forbids and which would
    // hide the rule under test behind a decode error. The comparison is case-sensitive, so
    // health.Failure_Threshold is added next to failure_threshold instead of replacing it.
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = value;
        return *this;
      }
    }
    entries.emplace_back(key, value);
    return *this;
  }
  // Takes out the key but leaves its section in the list, even if now empty. That keeps the root
  // section at the front, so a root key set again afterwards is still written before the first
  // table header.
  Doc& remove(const std::string& path) {
    auto [section, key] = split(path);
    auto& entries = sectionEntries(section);
    std::erase_if(entries, [&](const auto& e) { return e.first == key; });
    return *this;
  }
  // Appends one array table per call, so the order of calls gives the index seen in messages such
  // as transport.endpoints[2]. The default weight of 1 lies inside the accepted 0..1000. Name and
  // address are quoted here without escaping.
  Doc& endpoint(const std::string& name, const std::string& address, int weight = 1) {
    extra_ += "[[transport.endpoints]]\nname = \"" + name + "\"\naddress = \"" + address +
              "\"\nweight = " + std::to_string(weight) + "\n";
    return *this;
  }
  Doc& map(const std::string& name, const std::string& network, const std::string& listen,
           const std::string& target = "127.0.0.1", int port = 80) {
    extra_ += "[[forwarding.maps]]\nname = \"" + name + "\"\nnetwork = \"" + network + "\"\nlisten = \"" + listen +
              "\"\ntarget_host = \"" + target + "\"\ntarget_port = " + std::to_string(port) + "\n";
    return *this;
  }
  // The text follows whatever was appended last, so keys without a header fall into the table
  // opened most recently. After endpoint(), the line bogus = true becomes a key of that endpoint.
  Doc& raw(const std::string& text) {
    extra_ += text;
    return *this;
  }

  // Sections come out in the order they were first used, then the appended text. The root section
  // has no header, so its keys must be written first: after a header such as [node] they would
  // belong to that table.
  std::string str() const {
    std::string out;
    for (const auto& [section, entries] : sections_) {
      if (!section.empty()) out += "\n[" + section + "]\n";
      for (const auto& [k, v] : entries) out += k + " = " + v + "\n";
    }
    return out + "\n" + extra_;
  }

 private:
  // Cuts at the last dot, because all that comes before it is the table path:
  // transport.tls.min_version gives the table transport.tls and the key min_version.
  static std::pair<std::string, std::string> split(const std::string& path) {
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return {"", path};
    return {path.substr(0, dot), path.substr(dot + 1)};
  }
  // Finds the section or appends an empty one. The returned reference points into sections_ and
  // may dangle once another section is added, so callers finish with it before asking for the
  // next.
  std::vector<std::pair<std::string, std::string>>& sectionEntries(const std::string& section) {
    for (auto& s : sections_) {
      if (s.first == section) return s.second;
    }
    sections_.emplace_back(section, std::vector<std::pair<std::string, std::string>>{});
    return sections_.back().second;
  }

  // Vectors of pairs instead of maps keep insertion order in the rendered file. The test of
  // unknown keys depends on it, as it expects zz_unknown to be reported ahead of aa_unknown.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
  // Array tables and raw text, rendered after all the sections, so a section added later by set()
  // cannot end up in between.
  std::string extra_;
};

// The Decode error text, or "" when the file is accepted.
std::string decodeError(const std::string& toml) {
  // An empty string stands for success, which lets one equality check cover accepted and rejected
  // files alike and prints the real message when they differ.
  auto r = Decode(toml);
  return r ? "" : r.error().Message();
}

// Builds the expected text from bare problems, so {"a", "b"} becomes "invalid config: a; b". Order
// and repeats count, since the comparison is on the whole string.
std::string invalid(const std::vector<std::string>& problems) { return ValidationError{problems}.Error(); }

// The other tests build on this one: if the unchanged Doc is rejected, their exact comparisons
// fail too, so look here first.
TEST(DecodeTest, BaselineIsValid) {
  auto r = Decode(Doc().str());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Health.Interval, 5s);
  EXPECT_EQ(r->Transport.Reconnect.MaxBackoff, 30s);
}

TEST(DecodeTest, EveryKeyLandsInItsField) {
  const std::string toml = R"(
schema_version = 1
[node]
role = "kharej"
name = "edge.one"
state_dir = "/s"
credentials_dir = "/c"
node_key_file = "/c/k"
pair_id = "pair-1"
[transport]
mode = "forward"
profile = "manual"
security_floor = "none"
primary = "tls"
fallback = ["wss", "quic"]
endpoints = [{name = "a", address = "hub.example:443", server_name = "hub", weight = 7}]
session_pool = 2
max_streams = 100
max_frame_bytes = 65535
queue_bytes = 16777216
enabled_capabilities = { split_https = true, quic = false }
[transport.tls]
certificate_file = "/c/cert"
private_key_file = "/c/k"
ca_file = "/c/ca"
peer_key_hash = "sha256/abc"
min_version = "1.3"
[transport.reconnect]
initial_backoff = "500ms"
max_backoff = "1m30s"
jitter_percent = 0
max_attempts_per_minute = 12
[forwarding]
mode = "disabled"
tcp_ranges = ["1000-1001"]
udp_ranges = ["2000-2001"]
protected_tcp_ports = [22]
protected_udp_ports = [53, 123]
allowed_target_cidrs = ["10.0.0.0/8"]
full_port_tcp_proxy = 15001
full_port_udp_proxy = 15002
[[forwarding.maps]]
name = "web"
network = "tcp"
listen = ":8080"
target_host = "10.1.2.3"
target_port = 80
proxy_protocol = ""
[health]
interval = "1m"
failure_threshold = 3
recovery_threshold = 2
hysteresis = "10s"
minimum_hold = 0
probe_rounds = 20
max_probe_bytes = 1024
[network]
auto_interface = true
auto_route = true
auto_mtu = true
mtu_override = 1400
mss_clamp = "off"
routed_subnets = []
[optimizer]
profile = "p"
bbr = "b"
qdisc = "q"
backup_before_apply = true
automatic_reboot = false
replace_kernel = false
[observability]
log_level = "debug"
json = true
prometheus_listen = "[::1]:9100"
support_bundle_dir = "/tmp/b"
)";
  auto r = Decode(toml);
  ASSERT_TRUE(r) << r.error().Message();
  const Config& c = *r;
  EXPECT_EQ(c.Node.Role, "kharej");
  EXPECT_EQ(c.Node.PairID, "pair-1");
  EXPECT_EQ(c.Transport.Fallback, (std::vector<std::string>{"wss", "quic"}));
  ASSERT_EQ(c.Transport.Endpoints.size(), 1u);
  EXPECT_EQ(c.Transport.Endpoints[0].ServerName, "hub");
  EXPECT_EQ(c.Transport.Endpoints[0].Weight, 7);
  // The capabilities live in a std::map, so they compare in key order and not in the order of the
  // file, where split_https comes first.
  EXPECT_EQ(c.Transport.EnabledCapabilities, (std::map<std::string, bool>{{"quic", false}, {"split_https", true}}));
  EXPECT_EQ(c.Transport.TLS.PeerKeyHash, "sha256/abc");
  EXPECT_EQ(c.Transport.Reconnect.InitialBackoff, 500ms);
  EXPECT_EQ(c.Transport.Reconnect.MaxBackoff, 90s);
  EXPECT_EQ(c.Transport.Reconnect.MaxAttemptsMin, 12);
  EXPECT_EQ(c.Forwarding.ProtectedUDPPorts, (std::vector<std::uint16_t>{53, 123}));
  EXPECT_EQ(c.Forwarding.FullPortUDPProxy, 15002);
  ASSERT_EQ(c.Forwarding.Maps.size(), 1u);
  EXPECT_EQ(c.Forwarding.Maps[0].TargetPort, 80);
  EXPECT_EQ(c.Health.Interval, 60s);
  EXPECT_EQ(c.Health.Hysteresis, 10s);
  // Written as the bare integer 0, which a duration key accepts; the failure cases below show that
  // a bare 30 is refused.
  EXPECT_EQ(c.Health.MinimumHold, 0s);
  EXPECT_TRUE(c.Network.AutoMTU);
  EXPECT_EQ(c.Network.MTUOverride, 1400);
  EXPECT_TRUE(c.Optimizer.BackupBeforeApply);
  EXPECT_EQ(c.Optimizer.QDisc, "q");
  EXPECT_TRUE(c.Observability.JSON);
  EXPECT_EQ(c.Observability.SupportBundleDir, "/tmp/b");
}

// Pads the baseline with a comment to land exactly on the limit, showing that the limit itself is
// still accepted and that one byte more is not.
TEST(DecodeTest, SizeLimit) {
  std::string base = Doc().str();
  // The 2 subtracted covers the # and the closing newline: base.size() + 1 + (kMaxConfigBytes -
  // base.size() - 2) + 1 equals kMaxConfigBytes.
  std::string exact = base + "#" + std::string(kMaxConfigBytes - base.size() - 2, 'x') + "\n";
  ASSERT_EQ(exact.size(), kMaxConfigBytes);
  EXPECT_EQ(decodeError(exact), "");
  // A trailing space is valid TOML, so size is the one reason left for refusing this file.
  EXPECT_EQ(decodeError(exact + " "), "config exceeds 1048576 bytes");
  // Not decoded at all: a syntax error past the limit does not show.
  EXPECT_EQ(decodeError(exact + "["), "config exceeds 1048576 bytes");
}

// Syntax errors, values of the wrong type and integers out of range share one error shape: a fixed
// prefix plus the decoder's own message, which stays reachable as the cause. The integer cases
// show that nothing is converted silently: 4.0 and "4" are both refused for an integer key, and
// 70000 and -1 for a 16-bit port.
TEST(DecodeTest, DecodeFailures) {
  struct Case {
    const char* name;
    std::string toml;
  } cases[] = {
      {"syntax", Doc().raw("[node\n").str()},
      {"port too large", Doc().raw("[[forwarding.maps]]\ntarget_port = 70000\n").str()},
      {"negative port", Doc().set("forwarding.protected_tcp_ports", "[22, -1]").str()},
      {"bare integer duration", Doc().set("health.interval", "30").str()},
      {"bad duration text", Doc().set("health.interval", "\"5 parsecs\"").str()},
      {"string for integer", Doc().set("transport.session_pool", "\"4\"").str()},
      {"float for integer", Doc().set("transport.session_pool", "4.0").str()},
      {"integer for string", Doc().set("node.name", "7").str()},
      {"scalar for table", Doc().set("observability", "3").str()},
      {"string for boolean", Doc().set("optimizer.automatic_reboot", "\"no\"").str()},
      {"list element type", Doc().set("transport.fallback", "[\"tls\", 1]").str()},
      {"capability not boolean", Doc().set("transport.enabled_capabilities", "{ quic = \"yes\" }").str()},
      {"date for string", Doc().set("node.pair_id", "1979-05-27").str()},
      {"duplicate key", Doc().raw("[node]\nrole = \"iran\"\n").str()},
      {"invalid UTF-8", Doc().set("node.pair_id", "\"\xff\"").str()},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.toml);
    ASSERT_FALSE(r) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().Message().rfind("decode TOML: ", 0), 0u) << c.name << ": " << r.error().Message();
    // Stops here when there is no cause, because the next line dereferences it.
    ASSERT_TRUE(r.error().Cause()) << c.name;
    EXPECT_EQ("decode TOML: " + r.error().Cause()->Message(), r.error().Message()) << c.name;
  }
  // The decoder names the place.
  EXPECT_EQ(decodeError(Doc().set("health.interval", "30").str()).find("health.interval") != std::string::npos, true);
  // The offending value must appear in the message, so an operator can find it in the file.
  EXPECT_NE(decodeError(Doc().raw("[[forwarding.maps]]\ntarget_port = 70000\n").str()).find("70000"),
            std::string::npos);
}

// Unknown keys are reported before the rules are checked, and the rules then stay silent:
// schema_version = 2 in the second file does not show up in its message.
TEST(DecodeTest, UnknownKeysInDocumentOrderBeforeAnyRule) {
  // toml++ hands tables over in sorted key order; the report follows the file.
  auto doc = Doc().set("transport.zz_unknown", "1").set("transport.aa_unknown", "2").raw("[foo]\nbar = 1\n");
  // An unknown table is listed itself and its keys follow, hence both foo and foo.bar.
  EXPECT_EQ(decodeError(doc.str()), "unknown config keys: transport.zz_unknown, transport.aa_unknown, foo, foo.bar");
  // Unknown keys inside array tables and nested tables, and a bad rule as well.
  auto nested = Doc()
                    .set("schema_version", "2")
                    .set("transport.tls.pin", "\"x\"")
                    .endpoint("a", "h:1")
                    .raw("bogus = true\n");
  // A key inside an array table is reported without an index, so the path is
  // transport.endpoints.bogus and not transport.endpoints[0].bogus.
  EXPECT_EQ(decodeError(nested.str()), "unknown config keys: transport.tls.pin, transport.endpoints.bogus");
  // Schema_Version counts as known because it differs from the real key in letter case alone. A
  // key that is not a bare TOML key is printed with its quotes.
  EXPECT_EQ(decodeError("Schema_Version = 1\n\"odd key\" = 1\n"), "unknown config keys: \"odd key\"");
}

// Deep keys are refused before the TOML parser or the unknown-key walk sees
// them: a few kilobytes of dots must not exhaust the stack or memory.
TEST(DecodeTest, DeepKeysAreRefusedBeforeParsing) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += piece;
    return out;
  };
  const std::string tooDeep = "decode TOML: line 1: keys nest deeper than 32 levels";
  // An empty want here does not mean that the file is accepted, as it does in ValidateCase. It
  // means the depth check lets the file through and the keys are then reported as unknown. The
  // case with dots and brackets inside strings and a comment shows that those characters do not
  // count as nesting.
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"dotted key of 10 KB", repeat("a.", 5000) + "b = 1\n", tooDeep},
      {"table header of 40 KB", "[" + repeat("a.", 20000) + "b]\n", tooDeep},
      {"array table header", "[[" + repeat("a.", 40) + "b]]\n", tooDeep},
      {"inline tables", "x = " + repeat("{a=", 40) + "1" + repeat("}", 40) + "\n", tooDeep},
      {"arrays of 100 KB", "x = " + repeat("[", 50000) + repeat("]", 50000) + "\n", tooDeep},
      {"header and key together", "[" + repeat("a.", 20) + "b]\n" + repeat("c.", 12) + "d = 1\n",
       "decode TOML: line 2: keys nest deeper than 32 levels"},
      {"32 levels are only unknown", repeat("a.", 31) + "b = 1\n", ""},
      {"dots and brackets inside strings", "x = \"" + repeat("a.[{", 100) + "\"\ny = '" + repeat(".[", 100) +
       "'\nz = \"\"\"\n" + repeat("a.b.", 100) + "\"\"\"\n# " + repeat("[.", 100) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = decodeError(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(err.starts_with("unknown config keys: ")) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
}

// The list stops after 64 names, k0 to k63, and ends with ", and more", so a file with thousands
// of stray keys still gives a short message.
TEST(DecodeTest, UnknownKeyListIsCapped) {
  std::string doc;
  for (int i = 0; i < 5000; i++) doc += fmt::format("k{} = 1\n", i);
  auto err = decodeError(doc);
  std::string want = "unknown config keys: k0";
  for (int i = 1; i < 64; i++) want += fmt::format(", k{}", i);
  EXPECT_EQ(err, want + ", and more");
}

// A key that matches no field exactly falls back to a match that ignores letter case, and tables
// such as [NODE] do the same.
TEST(DecodeTest, KeysMatchWithoutLetterCaseWhenNoneMatchesExactly) {
  auto doc = Doc().remove("schema_version").set("SCHEMA_VERSION", "1").set("health.Failure_Threshold", "9");
  auto r = Decode(doc.str());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SchemaVersion, 1);
  // The baseline's failure_threshold = 3 is still in the file, since set() compares keys exactly.
  // The later Failure_Threshold = 9 is expected to win.
  EXPECT_EQ(r->Health.FailureThreshold, 9);
  auto table = Decode("[NODE]\nrole = \"iran\"\n");
  ASSERT_FALSE(table);
  // The file is still rejected for its missing keys, so the test can only ask that NODE is not
  // among the reasons.
  EXPECT_EQ(table.error().Message().find("unknown"), std::string::npos) << table.error().Message();
}

// Parsing and range are separate steps. A negative or zero span decodes without error and is then
// refused by the rule of its key, which is why these cases expect a validation message and not a
// decode error.
TEST(DecodeTest, Durations) {
  auto r = Decode(Doc().set("health.interval", "\"30s\"").str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Health.Interval, 30s);
  // Negative and zero spans decode; the check bounds them.
  EXPECT_EQ(decodeError(Doc().set("health.interval", "\"-5s\"").str()), invalid({"health.interval must be 1s..1m"}));
  EXPECT_EQ(decodeError(Doc().set("health.interval", "0").str()), invalid({"health.interval must be 1s..1m"}));
  EXPECT_EQ(decodeError(Doc().set("health.interval", "\"0\"").str()), invalid({"health.interval must be 1s..1m"}));

  Duration d(90s);
  auto text = d.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1m30s");
  // Printing is stricter than parsing: zero and negative spans have no text form and return an
  // error.
  for (Duration bad : {Duration(0s), Duration(-1s)}) {
    auto t = bad.MarshalText();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "duration must be positive");
  }
  Duration parsed;
  ASSERT_TRUE(parsed.UnmarshalText("1.5h"));
  EXPECT_EQ(parsed, 90min);
  // A number without a unit is refused even as text; "0", used above, is the exception.
  EXPECT_FALSE(parsed.UnmarshalText("15"));
}

TEST(ConfigTest, EffectiveFullPortTargetHost) {
  ForwardingConfig f;
  EXPECT_EQ(f.EffectiveFullPortTargetHost(), "127.0.0.1");
  f.FullPortTargetHost = "::1";
  EXPECT_EQ(f.EffectiveFullPortTargetHost(), "::1");
}

// Fixes the order of the rules for a record made of zero values. Keys whose zero value is
// acceptable do not appear: jitter_percent may be 0, mtu_override 0 is allowed, and security_floor
// is tied to the smart_secure profile, which an empty profile is not.
TEST(ValidateTest, EmptyDocumentListsEveryMissingKeyInOrder) {
  auto r = Decode("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            invalid({"schema_version must be 1", "node.role must be iran or kharej", "node.name is invalid",
                     "node.state_dir must be an absolute path", "node.credentials_dir must be an absolute path",
                     "node.node_key_file must be an absolute path", "transport.mode must be forward or l3",
                     "transport.profile is invalid", "transport.session_pool must be 1..64",
                     "transport.max_streams must be 1..65535", "transport.max_frame_bytes must be 1KiB..16MiB",
                     "transport.queue_bytes must be 1MiB..4GiB", "TLS minimum version must be 1.3",
                     "reconnect backoff values are invalid", "forwarding.mode is invalid",
                     "health.interval must be 1s..1m", "health thresholds must be positive",
                     "health.probe_rounds must be 1..20", "health.max_probe_bytes must be 1KiB..16MiB",
                     "network.mss_clamp must be auto, on, or off"}));
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidConfig));
}

// Holds the builder rather than its text, so a failing case can print the very file that was
// judged.
struct ValidateCase {
  const char* name;
  Doc doc;
  std::string want;  // "" when the file passes
};

// Uses EXPECT, so one failing case does not stop those after it.
void runCases(const std::vector<ValidateCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.doc.str()), c.want) << c.name << "\n" << c.doc.str();
}

// Each numeric range is tried at or just past a limit: 63 characters pass as a name and 64 do not,
// 16777216 passes as a frame size and 16777217 does not. Some rules cover several keys but report
// once, such as the two health thresholds or the two optimizer switches. Paths need only be
// absolute, so "//a/../b" passes without being cleaned.
TEST(ValidateTest, NodeTransportAndLimits) {
  runCases({
      {"steps 1, 8 and 13",
       Doc().set("schema_version", "2").set("health.interval", "\"61s\"").set("optimizer.replace_kernel", "true"),
       invalid({"schema_version must be 1", "health.interval must be 1s..1m",
                "automatic reboot and kernel replacement are forbidden"})},
      {"role is case-sensitive", Doc().set("node.role", "\"Iran\""), invalid({"node.role must be iran or kharej"})},
      {"name too long", Doc().set("node.name", "\"" + std::string(64, 'a') + "\""), invalid({"node.name is invalid"})},
      {"name of 63", Doc().set("node.name", "\"" + std::string(63, 'a') + "\""), ""},
      {"name starting with a dot", Doc().set("node.name", "\".hub\""), invalid({"node.name is invalid"})},
      {"relative state_dir", Doc().set("node.state_dir", "\"var/lib/x\""),
       invalid({"node.state_dir must be an absolute path"})},
      {"root and uncleaned paths pass", Doc().set("node.state_dir", "\"/\"").set("node.node_key_file", "\"//a/../b\""), ""},
      {"all three paths", Doc().set("node.state_dir", "\"\"").set("node.credentials_dir", "\"c\"").set("node.node_key_file", "\"k\""),
       invalid({"node.state_dir must be an absolute path", "node.credentials_dir must be an absolute path",
                "node.node_key_file must be an absolute path"})},
      {"transport words", Doc().set("transport.mode", "\"l2\"").set("transport.profile", "\"fast\""),
       invalid({"transport.mode must be forward or l3", "transport.profile is invalid"})},
      {"smart_secure floor", Doc().set("transport.security_floor", "\"plain\""),
       invalid({"smart_secure requires encrypted security_floor"})},
      {"legacy_fast needs no floor", Doc().set("transport.profile", "\"legacy_fast\"").remove("transport.security_floor"), ""},
      {"pool and streams", Doc().set("transport.session_pool", "65").set("transport.max_streams", "65536"),
       invalid({"transport.session_pool must be 1..64", "transport.max_streams must be 1..65535"})},
      {"frame 16MiB", Doc().set("transport.max_frame_bytes", "16777216"), ""},
      {"frame 16MiB+1", Doc().set("transport.max_frame_bytes", "16777217"),
       invalid({"transport.max_frame_bytes must be 1KiB..16MiB"})},
      {"queue 4GiB", Doc().set("transport.queue_bytes", "4294967296"), ""},
      {"queue 4GiB+1", Doc().set("transport.queue_bytes", "4294967297"), invalid({"transport.queue_bytes must be 1MiB..4GiB"})},
      {"tls 1.2", Doc().set("transport.tls.min_version", "\"1.2\""), invalid({"TLS minimum version must be 1.3"})},
      {"backoff zero", Doc().set("transport.reconnect.initial_backoff", "\"0s\""), invalid({"reconnect backoff values are invalid"})},
      {"backoff max below initial", Doc().set("transport.reconnect.max_backoff", "\"999ms\""),
       invalid({"reconnect backoff values are invalid"})},
      {"jitter", Doc().set("transport.reconnect.jitter_percent", "101"), invalid({"reconnect jitter_percent must be 0..100"})},
      {"interval exactly 1m", Doc().set("health.interval", "\"60s\""), ""},
      {"interval exactly 1s", Doc().set("health.interval", "\"1s\""), ""},
      {"interval just under 1s", Doc().set("health.interval", "\"999.999999ms\""), invalid({"health.interval must be 1s..1m"})},
      {"thresholds once", Doc().set("health.failure_threshold", "0").set("health.recovery_threshold", "-1"),
       invalid({"health thresholds must be positive"})},
      {"probes", Doc().set("health.probe_rounds", "21").set("health.max_probe_bytes", "1023"),
       invalid({"health.probe_rounds must be 1..20", "health.max_probe_bytes must be 1KiB..16MiB"})},
      {"mtu 575", Doc().set("network.mtu_override", "575"), invalid({"network.mtu_override must be 576..9000 or zero"})},
      {"mtu 9000", Doc().set("network.mtu_override", "9000"), ""},
      {"mss words", Doc().set("network.mss_clamp", "\"AUTO\""), invalid({"network.mss_clamp must be auto, on, or off"})},
      {"routed subnets need l3", Doc().set("network.routed_subnets", "[\"10.0.0.0/8\", \"x\"]"),
       invalid({"invalid CIDR: x", "routed_subnets require transport.mode=l3"})},
      {"routed subnets in l3", Doc().set("transport.mode", "\"l3\"").set("network.routed_subnets", "[\"fd00::/8\", \"192.0.2.1\"]"), ""},
      {"optimizer once", Doc().set("optimizer.automatic_reboot", "true").set("optimizer.replace_kernel", "true"),
       invalid({"automatic reboot and kernel replacement are forbidden"})},
  });
}

// An address needs a host, a plain decimal port from 1 to 65535 and, for IPv6, brackets. A sign, a
// leading zero or a zone is refused. The problems of one endpoint come in the order name, address,
// weight, and sound endpoints in between do not shift the index of later ones.
TEST(ValidateTest, Endpoints) {
  const std::string addr = "transport.endpoints[0].address must be host:port";
  runCases({
      {"ipv4", Doc().endpoint("a", "192.0.2.10:443"), ""},
      {"ipv6", Doc().endpoint("a", "[2001:db8::1]:443"), ""},
      {"name", Doc().endpoint("a", "hub.example.com:443"), ""},
      {"leading zero port", Doc().endpoint("a", "192.0.2.10:0443"), invalid({addr})},
      {"port zero", Doc().endpoint("a", "192.0.2.10:0"), invalid({addr})},
      {"port too large", Doc().endpoint("a", "192.0.2.10:65536"), invalid({addr})},
      {"no port", Doc().endpoint("a", "192.0.2.10"), invalid({addr})},
      {"no host", Doc().endpoint("a", ":443"), invalid({addr})},
      {"zoned ipv6", Doc().endpoint("a", "[fe80::1%eth0]:443"), invalid({addr})},
      {"unbracketed ipv6", Doc().endpoint("a", "2001:db8::1:443"), invalid({addr})},
      {"host with underscore", Doc().endpoint("a", "hub_1.example:443"), invalid({addr})},
      {"host ending in hyphen", Doc().endpoint("a", "hub-:443"), invalid({addr})},
      {"signed port", Doc().endpoint("a", "hub:+443"), invalid({addr})},
      {"names at 0 and 2", Doc().endpoint("-a", "h:1").endpoint("b", "h:1").endpoint("c/", "h:1"),
       invalid({"transport.endpoints[0].name is invalid", "transport.endpoints[2].name is invalid"})},
      {"three problems of one endpoint", Doc().endpoint("", "h", 1001),
       invalid({"transport.endpoints[0].name is invalid", addr, "transport.endpoints[0].weight must be 0..1000"})},
  });
}

TEST(ValidateTest, ListenCollisionsInExplicitMode) {
  struct Pair {
    const char* first;
    const char* second;
    bool collides;
  } pairs[] = {
      {"0.0.0.0:8080", "127.0.0.1:8080", true},  {":8080", "[::1]:8080", true},
      {"127.0.0.1:8080", ":8080", true},         {"[::]:8080", "0.0.0.0:8080", true},
      {"localhost:80", "LOCALHOST:80", true},    {"0.0.0.0:8080", "localhost:8080", true},
      {"127.0.0.1:80", "[::ffff:127.0.0.1]:80", true},
      {"[::ffff:0.0.0.0]:80", "10.0.0.1:80", true},
      {"[2001:db8::1]:80", "[2001:DB8:0::1]:80", true},
      {"0.0.0.0:8080", "[::1]:8080", false},     {"127.0.0.1:8080", "127.0.0.2:8080", false},
      {"127.0.0.1:8080", "127.0.0.1:8081", false}, {"[fe80::1%eth0]:80", "[fe80::1%eth1]:80", false},
      {"[::%eth0]:80", "0.0.0.0:80", false},
  };
  for (const auto& p : pairs) {
    auto doc = Doc().map("a", "tcp", p.first).map("b", "tcp", p.second);
    // The second map is the one reported, whichever of the two holds the wildcard; several pairs
    // are listed in both orders of width to show this.
    EXPECT_EQ(decodeError(doc.str()), p.collides ? invalid({"forwarding.maps[1].listen collides with another tcp listener"}) : "")
        << p.first << " / " << p.second;
  }
  runCases({
      {"tcp and udp share an address", Doc().map("a", "tcp", "127.0.0.1:8080").map("b", "udp", "127.0.0.1:8080"), ""},
      {"udp collision", Doc().map("a", "udp", "127.0.0.1:53").map("b", "udp", ":53"),
       invalid({"forwarding.maps[1].listen collides with another udp listener"})},
      {"range mode reports the maps instead",
       Doc().set("forwarding.mode", "\"range\"").set("forwarding.tcp_ranges", "[\"1000-1001\"]")
           .map("a", "tcp", "0.0.0.0:8080").map("b", "tcp", "127.0.0.1:8080"),
       invalid({"forwarding.mode=range cannot contain explicit maps"})},
  });
}

// The first case breaks six rules in one map to fix their order. A name is reported at every
// repeat after its first use, so three maps called "a" give the message twice.
TEST(ValidateTest, MapRulesInOrder) {
  const std::string listen = "forwarding.maps[0].listen must be host:port";
  runCases({
      {"every map problem in order",
       Doc().map("dup", "tcp", "127.0.0.1:1").raw("[[forwarding.maps]]\nname = \"dup\"\nnetwork = \"TCP\"\nlisten = \"nohost\"\n"
                                             "target_host = \"example.com\"\nproxy_protocol = \"v1\"\n"),
       invalid({"forward map names must be unique", "forwarding.maps[1].network must be tcp or udp",
                "forwarding.maps[1].listen must be host:port", "forwarding.maps[1].target_port must be non-zero",
                "forwarding.maps[1].proxy_protocol is unsupported and must be empty",
                "forwarding.maps[1] target is not loopback or allowlisted"})},
      {"bad name", Doc().map("-x", "tcp", "127.0.0.1:1"), invalid({"forwarding.maps[0].name is invalid"})},
      {"every repeat counts", Doc().map("a", "tcp", "127.0.0.1:1").map("a", "tcp", "127.0.0.1:2").map("a", "tcp", "127.0.0.1:3"),
       invalid({"forward map names must be unique", "forward map names must be unique"})},
      // A map listens on the port it names, never on one the kernel picks.
      {"listen port zero", Doc().map("a", "tcp", "127.0.0.1:0"), invalid({listen})},
      {"listen port with leading zero", Doc().map("a", "tcp", "127.0.0.1:080"), invalid({listen})},
      {"listen port out of range", Doc().map("a", "tcp", "127.0.0.1:65536"), invalid({listen})},
      {"listen port missing", Doc().map("a", "tcp", "127.0.0.1:"), invalid({listen})},
      {"listen port checked in disabled mode too", Doc().set("forwarding.mode", "\"disabled\"").map("a", "tcp", ":0"), invalid({listen})},
  });
}

TEST(ValidateTest, TargetHosts) {
  struct Case {
    const char* host;
    const char* allow;
    bool ok;
  } cases[] = {
      {"localhost", "[]", true},
      {"LOCALHOST", "[]", false},
      {"127.0.0.2", "[]", true},
      {"::1", "[]", true},
      {"::ffff:127.0.0.1", "[]", true},
      {"example.com", "[\"0.0.0.0/0\"]", false},
      {"0.0.0.0", "[\"0.0.0.0/0\"]", false},
      {"::", "[\"::/0\"]", false},
      {"::ffff:0.0.0.0", "[\"::/0\"]", false},
      {"169.254.1.1", "[\"0.0.0.0/0\"]", false},
      {"fe80::1", "[\"::/0\"]", false},
      {"224.0.0.1", "[\"0.0.0.0/0\"]", false},
      {"ff02::1", "[\"::/0\"]", false},
      {"10.1.2.3", "[]", false},
      {"10.1.2.3", "[\"10.1.2.3/8\"]", true},
      {"10.1.2.3", "[\"10.1.2.3\"]", true},
      {"10.1.2.4", "[\"10.1.2.3\"]", false},
      {"10.1.2.3", "[\"10.0.0.0/16\"]", false},
      {"2001:db8::5", "[\"2001:db8::/32\"]", true},
      {"2001:db8::5", "[\"fe80::1%eth0\", \"2001:db8::5%x\"]", true},
      {"010.1.2.3", "[\"0.0.0.0/0\"]", false},
  };
  for (const auto& c : cases) {
    auto doc = Doc().set("forwarding.allowed_target_cidrs", c.allow).map("a", "tcp", "127.0.0.1:1", c.host);
    EXPECT_EQ(decodeError(doc.str()), c.ok ? "" : invalid({"forwarding.maps[0] target is not loopback or allowlisted"}))
        << c.host << " with " << c.allow;
  }
  runCases({
      {"bad prefixes skipped", Doc().set("forwarding.allowed_target_cidrs", "[\"10.0.0.0/33\", \"10.0.0.0/08\", \"fe80::/10%eth0\", \"10.0.0.0/8\"]")
                                    .map("a", "tcp", "127.0.0.1:1", "10.9.9.9"),
       invalid({"invalid CIDR: 10.0.0.0/33", "invalid CIDR: 10.0.0.0/08", "invalid CIDR: fe80::/10%eth0"})},
  });
}

// The syntax of each range is checked in all modes, while expanding the ranges belongs to range
// mode; a bare 443 therefore gives one problem in explicit mode and two in range mode. TCP texts
// are reported before UDP ones even when the file lists UDP first. A proxy port blocks a range on
// its own protocol even outside full_port mode. Port 0 in a protected list shares the message for
// duplicates, and that message appears once for both lists.
TEST(ValidateTest, RangesProtectedPortsAndFullPort) {
  auto range = [] { return Doc().set("forwarding.mode", "\"range\""); };
  runCases({
      {"bare number in explicit mode", Doc().set("forwarding.tcp_ranges", "[\"443\"]"),
       invalid({"invalid forwarding port range: 443"})},
      {"bare number in range mode", range().set("forwarding.tcp_ranges", "[\"443\"]"),
       invalid({"invalid forwarding port range: 443",
                "invalid TCP range forwarding: forwarder: expand range \"443\": forwarder: invalid port range"})},
      {"range texts, tcp then udp", Doc().set("forwarding.udp_ranges", "[\"0-1\"]").set("forwarding.tcp_ranges", "[\"2-1\", \"1-2-3\", \"01-2\", \"1-65536\", \"1-1\"]"),
       invalid({"invalid forwarding port range: 2-1", "invalid forwarding port range: 1-2-3",
                "invalid forwarding port range: 01-2", "invalid forwarding port range: 1-65536",
                "invalid forwarding port range: 0-1"})},
      {"protected port inside a range", range().set("forwarding.tcp_ranges", "[\"100-200\"]").set("forwarding.protected_tcp_ports", "[150]"),
       invalid({"invalid TCP range forwarding: forwarder: range port 150 conflicts with a protected or control port"})},
      {"udp range hits the udp control port", range().set("forwarding.udp_ranges", "[\"100-200\"]").set("forwarding.full_port_udp_proxy", "100"),
       invalid({"invalid UDP range forwarding: forwarder: range port 100 conflicts with a protected or control port"})},
      {"range mode with no range", range(), invalid({"forwarding.mode=range requires at least one TCP or UDP range"})},
      {"range mode with one range", range().set("forwarding.tcp_ranges", "[\"1000-1099\"]"), ""},
      {"protected zero", Doc().set("forwarding.protected_tcp_ports", "[0]"), invalid({"protected port lists must not contain duplicates"})},
      {"protected repeat, both lists", Doc().set("forwarding.protected_tcp_ports", "[22, 22]").set("forwarding.protected_udp_ports", "[53, 53]"),
       invalid({"protected port lists must not contain duplicates"})},
      {"full_port same proxies", Doc().set("forwarding.mode", "\"full_port\"").set("forwarding.full_port_tcp_proxy", "15001").set("forwarding.full_port_udp_proxy", "15001"),
       invalid({"full-port proxy ports must be distinct and non-zero"})},
      {"full_port localhost target", Doc().set("forwarding.mode", "\"full_port\"").set("forwarding.full_port_tcp_proxy", "15001")
                                          .set("forwarding.full_port_udp_proxy", "15002").set("forwarding.full_port_target_host", "\"localhost\""),
       invalid({"full-port target host must be 127.0.0.1 or ::1"})},
      {"full_port ::1", Doc().set("forwarding.mode", "\"full_port\"").set("forwarding.full_port_tcp_proxy", "15001")
                             .set("forwarding.full_port_udp_proxy", "15002").set("forwarding.full_port_target_host", "\"::1\""), ""},
      {"target host outside full_port", Doc().set("forwarding.full_port_target_host", "\"127.0.0.1\""),
       invalid({"full_port_target_host is valid only in full_port mode"})},
      {"unknown mode", Doc().set("forwarding.mode", "\"Explicit\""), invalid({"forwarding.mode is invalid"})},
  });
}

// With UDP in use, a frame and each stream's share of the queue must both hold 65535 bytes.
// 16777216 / 256 is 65536 and passes; 16777216 / 257 is about 65281 and fails. A UDP range counts
// as much as a UDP map, and the mode does not matter.
TEST(ValidateTest, DatagramBudget) {
  const std::string budget =
      "UDP forwarding requires max_frame_bytes and the per-stream queue budget to preserve a 65535-byte datagram";
  auto udp = [] { return Doc().map("a", "udp", "127.0.0.1:53", "127.0.0.1", 53); };
  runCases({
      {"256 streams of 64KiB", udp(), ""},
      {"257 streams", udp().set("transport.max_streams", "257"), invalid({budget})},
      {"frame below a datagram", udp().set("transport.max_frame_bytes", "65534"), invalid({budget})},
      {"tcp only is not judged", Doc().map("a", "tcp", "127.0.0.1:53").set("transport.max_streams", "257"), ""},
      {"a udp map in disabled mode counts", udp().set("forwarding.mode", "\"disabled\"").set("transport.max_streams", "257"), invalid({budget})},
      {"udp ranges count", Doc().set("forwarding.udp_ranges", "[\"5000-5001\"]").set("transport.max_streams", "257"), invalid({budget})},
      // The budget the multiplexer really uses is capped at 512 MiB: 4 GiB over
      // 8193 streams looks generous but 512 MiB / 8193 is below one datagram.
      {"capped budget, 8192 streams", udp().set("transport.queue_bytes", "4294967296").set("transport.max_streams", "8192"), ""},
      {"capped budget, 8193 streams", udp().set("transport.queue_bytes", "4294967296").set("transport.max_streams", "8193"), invalid({budget})},
  });
}

// The product is taken in nanoseconds and must fit a signed 64-bit integer. At 60s the largest
// threshold is 9223372036854775807 / 60000000000 = 153722867, and one more would overflow. The
// last case combines the largest threshold with the baseline's 5s, so the check has to detect the
// excess without computing the overflowing product.
TEST(ValidateTest, HeartbeatTimeoutMustFit) {
  const std::string tooLarge = "health.failure_threshold times health.interval exceeds the longest heartbeat timeout";
  const auto max = std::numeric_limits<std::int64_t>::max();
  runCases({
      {"largest product", Doc().set("health.interval", "\"60s\"").set("health.failure_threshold", std::to_string(max / 60'000'000'000)), ""},
      {"one more overflows", Doc().set("health.interval", "\"60s\"").set("health.failure_threshold", std::to_string(max / 60'000'000'000 + 1)),
       invalid({tooLarge})},
      {"int64 max", Doc().set("health.failure_threshold", std::to_string(max)), invalid({tooLarge})},
  });
}

// The host must be written as a loopback address. localhost is refused although map targets accept
// it, and a value without a port gets the same message as a wrong host.
TEST(ValidateTest, Prometheus) {
  const std::string loop = "Prometheus endpoint must bind to a loopback IP";
  runCases({
      {"127.0.0.1", Doc().set("observability.prometheus_listen", "\"127.0.0.1:9100\""), ""},
      {"::1", Doc().set("observability.prometheus_listen", "\"[::1]:9100\""), ""},
      {"localhost", Doc().set("observability.prometheus_listen", "\"localhost:9100\""), invalid({loop})},
      {"no host", Doc().set("observability.prometheus_listen", "\":9100\""), invalid({loop})},
      {"wildcard", Doc().set("observability.prometheus_listen", "\"0.0.0.0:9100\""), invalid({loop})},
      {"no port", Doc().set("observability.prometheus_listen", "\"127.0.0.1\""), invalid({loop})},
  });
}

// The check also works on a record changed in memory, without a file. Check and Validate must
// agree: the list from one, joined, is the message of the other.
TEST(ValidateTest, CheckOfAHeldRecord) {
  auto cfg = Decode(Doc().str());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Validate());
  Config c = *cfg;
  c.SchemaVersion = 0;
  c.Transport.Endpoints.push_back(Endpoint{"x", "h:1", "", 2000});
  // Here a value means that problems were found, the reverse of Validate, where a true result
  // means the record is acceptable.
  auto v = c.Check();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Problems, (std::vector<std::string>{"schema_version must be 1", "transport.endpoints[0].weight must be 0..1000"}));
  auto err = c.Validate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), v->Error());
  EXPECT_TRUE(base::Is(err.error(), ErrInvalidConfig));
}

TEST(AddressTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},   {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"}, {"::", "::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"}, {"fe80::1%eth0", "fe80::1%eth0"},   {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"01.2.3.4", nullptr},        {"1.2.3", nullptr},                     {"1.2.3.4%eth0", nullptr},
      {"fe80::1%", nullptr},        {"", nullptr},                          {"::ffff:1.2.3.4", "::ffff:102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseIP(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a) << c.in;
    } else {
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->String(), c.out);
    }
  }
  // Brackets are removed from the host, and the port stays text; its range is not judged here.
  auto hp = SplitHostPort("[::1]:80");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "80");
  for (const char* bad : {"a:b:c", "[::1]", "[::1]x:80", "a]:80", "[a:80", "noport"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

// The check judges a map's target exactly as the edge's allow-list will.
TEST(AddressTest, TargetsAgreeWithTheEdge) {
  auto allow = ParsePrefixes({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_TRUE(allow.problems.empty());
  EXPECT_TRUE(TargetHostAllowed("::ffff:10.1.2.3", allow.prefixes));
  EXPECT_TRUE(TargetHostAllowed("2001:db8::1", allow.prefixes));
  // The same address without its zone is allowed just above; a zone on the target is enough to
  // refuse it.
  EXPECT_FALSE(TargetHostAllowed("2001:db8::1%eth0", allow.prefixes));
  EXPECT_TRUE(TargetHostAllowed("localhost", allow.prefixes));
  EXPECT_FALSE(TargetHostAllowed("Localhost", allow.prefixes));
  EXPECT_FALSE(TargetHostAllowed("10.0.0.0", {}));
}

}  // namespace
}  // namespace korvane::config
