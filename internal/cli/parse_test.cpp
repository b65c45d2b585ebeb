/*
 * Table-driven tests for Parse, which turns a binary role and an argument list into a Command or
 * an error. Rows are built with ok or bad, and run feeds them to Parse, then compares either the
 * whole record or the exact message text. Expected records start from base, hubBase or edgeBase
 * and set just what the options change, so a field that Parse fills unexpectedly shows up as a
 * mismatch. The fixture clears KORVANE_LANG around its tests because the default language comes
 * from it. Checks outside the tables cover that variable, a full feature list and the recognition
 * of usage errors.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/command.hpp"

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;

// Sixty-four lowercase letters satisfy the hash options of pair recovery-join; EdgePair changes
// the last letter to upper case to get a refusal at the same length.
const std::string kHash(64, 'a');
// Thirty-two bytes take 43 characters without padding, so SixToFour gets its refused variants by
// adding one "=" (44) or cutting the text to 42.
const std::string kTXID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes, unpadded URL-safe

// The record Parse gives for `name` before the command's own options.
Command base(std::string name, std::string config = "") {
  // Fields not set here keep Command's own defaults, so a row that adds nothing also states that
  // no other option was recorded. Lang is "en" because the fixture clears the environment variable
  // first.
  Command c;
  c.Name = std::move(name);
  c.ConfigPath = std::move(config);
  c.Lang = "en";
  return c;
}
// Rows built on this leave out --config and so pin the hub's default path. Commands that refuse
// --config, such as version, start from base with its empty path.
Command hubBase(std::string name) { return base(std::move(name), "/etc/korvane/hub.toml"); }
Command edgeBase(std::string name) { return base(std::move(name), "/etc/korvane/edge.toml"); }

// One table row: the input and one of two outcomes. Whether want is set decides which outcome run
// checks, so err is read just for rows that must fail.
struct Case {
  std::string role;
  std::vector<std::string> args;
  std::function<Command()> want;  // empty when the case must fail
  std::string err;
};

// The callable passed here must not be empty, or run would treat the row as an expected failure
// with an empty message.
Case ok(std::string role, std::vector<std::string> args, std::function<Command()> want) {
  return Case{std::move(role), std::move(args), std::move(want), ""};
}
// nullptr leaves want empty, which tells run to expect an error. err has to be the complete
// message, since run compares for equality and not for a substring.
Case bad(std::string role, std::vector<std::string> args, std::string err) {
  return Case{std::move(role), std::move(args), nullptr, std::move(err)};
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  // The parentheses make the separator be chosen before the argument is appended, so {"pair",
  // "create"} gives "pair create" with no leading space.
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

class ParseTest : public ::testing::Test {
 protected:
  // A language inherited from the calling shell could change Lang in the results and fail rows
  // that expect "en".
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }
  // Runs even when an ASSERT ends the test body early, so a language set by one test does not leak
  // into later ones.
  void TearDown() override { ::unsetenv("KORVANE_LANG"); }

  // A failed ASSERT leaves this function alone: the remaining rows are skipped, but the calling
  // test goes on. A failed EXPECT is recorded and the next row still runs.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Rows share the assertions below, so the trace is what identifies the failing one, for
      // example "hub: status --json=yes".
      SCOPED_TRACE(c.role + ": " + joined(c.args));
      auto got = Parse(c.role, c.args);
      if (c.want) {
        // Fatal because the next line dereferences got, which holds no value when Parse failed.
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, c.want());
      } else {
        // Fatal for the opposite reason: error() has nothing to return when Parse succeeded.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.err);
        // Matching text is not enough. The error must also be recognised as a usage error, which a
        // plain error with the same text is not.
        EXPECT_TRUE(IsUsageError(got.error()));
      }
    }
  }
};

// Covers the order of the first decisions. The role is judged before the command, so "relay" with
// a valid "version" still gets the role error. Without arguments both roles get "interactive", and
// help accepts whatever follows it, including an unknown option.
TEST_F(ParseTest, RolesAndFirstWords) {
  run({
      ok("hub", {}, [] { return base("interactive"); }),
      ok("edge", {}, [] { return base("interactive"); }),
      bad("relay", {}, "invalid binary role"),
      bad("relay", {"version"}, "invalid binary role"),
      ok("hub", {"help", "--lang", "fa", "junk"}, [] { return base("help"); }),
      ok("edge", {"-h"}, [] { return base("help"); }),
      ok("hub", {"--help", "--bogus"}, [] { return base("help"); }),
      ok("hub", {"version"}, [] { return base("version"); }),
      ok("edge", {"version", "--json", "--lang=fa"},
         [] {
           // The path stays empty because version does not define --config; the row after this one
           // shows it being refused.
           auto c = base("version");
           c.JSON = true;
           c.Lang = "fa";
           return c;
         }),
      bad("hub", {"version", "--config", "/x.toml"}, "flag provided but not defined: -config"),
      ok("hub", {"status"}, [] { return hubBase("status"); }),
      ok("edge", {"doctor", "-config", "/e.toml", "-json"},
         [] {
           // Long options work with a single dash as well as two, and an explicit path replaces
           // the role's default.
           auto c = base("doctor", "/e.toml");
           c.JSON = true;
           return c;
         }),
      ok("hub", {"config", "validate", "--config=/h.toml"}, [] { return base("config-validate", "/h.toml"); }),
      bad("hub", {"config"}, "usage: config validate --config PATH [--json]"),
      bad("edge", {"config", "check"}, "usage: config validate --config PATH [--json]"),
      bad("hub", {"frobnicate"}, "unknown command \"frobnicate\""),
      bad("hub", {"--json"}, "unknown command \"--json\""),
      ok("hub", {"start", "--config", "/etc/x.toml"}, [] { return base("serve", "/etc/x.toml"); }),
      ok("edge", {"serve", "--transport", "quic", "--endpoint", "main", "--hub-key-hash", "h"},
         [] {
           // "start" and "serve" both give the name "serve". The three options set here belong to
           // the edge form; the next row shows the hub refusing --hub-key-hash.
           auto c = edgeBase("serve");
           c.Transport = "quic";
           c.Endpoint = "main";
           c.HubKeyHash = "h";
           return c;
         }),
      bad("hub", {"serve", "--hub-key-hash", "h"}, "flag provided but not defined: -hub-key-hash"),
      bad("hub", {"serve", "--json"}, "flag provided but not defined: -json"),
      ok("hub", {"plan", "full-port", "--ipv6", "--json"},
         [] {
           // The two words "plan full-port" become one hyphenated name, so code that dispatches on
           // Name needs a single comparison. The other role gives the same name with its own
           // default path.
           auto c = hubBase("plan-full-port");
           c.IPv6 = true;
           c.JSON = true;
           return c;
         }),
      ok("edge", {"plan", "full-port"}, [] { return edgeBase("plan-full-port"); }),
      bad("hub", {"plan"}, "usage: plan full-port --config PATH [--json] [--ipv6]"),
      bad("hub", {"plan", "full"}, "usage: plan full-port --config PATH [--json] [--ipv6]"),
  });
}

// Pins the option grammar. Parsing stops at the first positional word, so in "status foo --json"
// the option is reported as a leftover too. "--" ends the options and is itself dropped, whereas a
// lone "-" counts as a positional word. Errors name an option with one dash even if it was typed
// with two.
TEST_F(ParseTest, OptionSyntax) {
  run({
      bad("hub", {"status", "foo", "--json"}, "unexpected positional arguments: foo --json"),
      ok("hub", {"status", "--"}, [] { return hubBase("status"); }),
      bad("hub", {"status", "--", "--json"}, "unexpected positional arguments: --json"),
      bad("hub", {"status", "-"}, "unexpected positional arguments: -"),
      bad("hub", {"status", "--help"}, "flag: help requested"),
      bad("hub", {"status", "-h"}, "flag: help requested"),
      bad("hub", {"status", "-help"}, "flag: help requested"),
      bad("hub", {"status", "--h"}, "flag: help requested"),
      bad("hub", {"status", "--lang", "FA"}, "--lang must be en or fa"),
      ok("hub", {"status", "--lang=fa"},
         [] {
           // The option value must be exactly "en" or "fa": the row above refuses "FA", although
           // the same spelling is accepted from the environment variable.
           auto c = hubBase("status");
           c.Lang = "fa";
           return c;
         }),
      bad("hub", {"status", "--config"}, "flag needs an argument: -config"),
      bad("hub", {"status", "--nope=1"}, "flag provided but not defined: -nope"),
      bad("hub", {"status", "---x"}, "bad flag syntax: ---x"),
      bad("hub", {"status", "-=x"}, "bad flag syntax: -=x"),
      bad("hub", {"status", "--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"),
      bad("hub", {"status", "--json="}, "invalid boolean value \"\" for -json: parse error"),
      ok("hub", {"status", "--json=True", "--json=0"}, [] { return hubBase("status"); }),
      // A string option given twice keeps the last value; a value may begin with a dash.
      ok("hub", {"status", "--config", "/a", "--config", "-b"}, [] { return base("status", "-b"); }),
      bad("hub", {"pair", "create", "--endpoint", "e:1", "--out-file", "/o", "--ttl", "ten"},
          "invalid value \"ten\" for flag -ttl: parse error"),
  });
}

// Covers commands that belong to the hub. On the edge they are refused before their options are
// read, so "network apply --bogus" reports the role and not the unknown option.
TEST_F(ParseTest, EasyAndNetwork) {
  run({
      ok("hub", {"easy", "--dry-run"},
         [] {
           // easy needs the flag to end up true: leaving it out and writing --dry-run=false give
           // the same refusal.
           auto c = hubBase("easy");
           c.DryRun = true;
           return c;
         }),
      bad("hub", {"easy"}, "EASY currently requires --dry-run; it does not stage files or apply network/service changes"),
      bad("hub", {"easy", "--dry-run=false"},
          "EASY currently requires --dry-run; it does not stage files or apply network/service changes"),
      bad("hub", {"easy", "--dry-run", "--json"}, "flag provided but not defined: -json"),
      bad("edge", {"easy", "--dry-run"}, "EASY SSH discovery is available only in korvane-hub"),
      bad("edge", {"network", "apply", "--bogus"}, "network transaction commands are available only in korvane-hub"),
      bad("hub", {"network"}, "usage: network apply|commit|restore|recover|expire|remove ..."),
      bad("hub", {"network", "undo"}, "usage: network apply|commit|restore|recover|expire|remove ..."),
      ok("hub",
         {"network", "apply", "--plan-file", "/p", "--approval-file", "/a", "--activation-capsule", "/c", "--journal",
          "/j"},
         [] {
           // Config is not given here, and its default path is absolute, so it meets the path
           // rule. The journal is optional, but a relative one is refused: apply has a separate
           // message for that, while commit reuses its general path error.
           auto c = hubBase("network-apply");
           c.PlanFile = "/p";
           c.ApprovalFile = "/a";
           c.ActivationFile = "/c";
           c.JournalPath = "/j";
           return c;
         }),
      bad("hub", {"network", "apply", "--plan-file", "p", "--approval-file", "/a", "--activation-capsule", "/c"},
          "network apply requires absolute --config, --plan-file, --approval-file, and --activation-capsule paths"),
      bad("hub",
          {"network", "apply", "--plan-file", "/p", "--approval-file", "/a", "--activation-capsule", "/c", "--journal",
           "j"},
          "network apply --journal must be absolute"),
      bad("hub", {"network", "commit", "--activation-capsule", "/c", "--journal", "j"},
          "network commit requires absolute --config and --activation-capsule paths"),
      bad("hub", {"network", "commit", "--activation-capsule", "/c", "--plan-file", "/p"},
          "flag provided but not defined: -plan-file"),
      ok("hub", {"network", "restore", "--json"},
         [] {
           // Restore passes with no path options because the default config path is absolute; a
           // relative --config such as "h.toml" is refused.
           auto c = hubBase("network-restore");
           c.JSON = true;
           return c;
         }),
      bad("hub", {"network", "restore", "--config", "h.toml"}, "network restore requires an absolute --config path"),
      ok("hub", {"network", "recover"},
         [] {
           // recover, expire and remove work from an instance name and do not take --config, hence
           // the empty path. A missing --instance becomes "default".
           auto c = base("network-recover");
           c.Instance = "default";
           return c;
         }),
      ok("hub", {"network", "expire", "--instance", "a-b"},
         [] {
           // A hyphen inside the name is accepted, while the next row refuses a leading
           // underscore.
           auto c = base("network-expire");
           c.Instance = "a-b";
           return c;
         }),
      bad("hub", {"network", "remove", "--instance=_a"}, "network recovery/removal instance or journal is invalid"),
      bad("hub", {"network", "recover", "--instance", std::string(33, 'a')},
          "network recovery/removal instance or journal is invalid"),
      ok("hub", {"network", "recover", "--instance", std::string(32, 'a')},
         [] {
           // Longest accepted instance name: 32 characters pass and the row above shows 33
           // failing.
           auto c = base("network-recover");
           c.Instance = std::string(32, 'a');
           return c;
         }),
      bad("hub", {"network", "recover", "--journal", "rel"}, "network recovery/removal instance or journal is invalid"),
      bad("hub", {"network", "recover", "--config", "/h"}, "flag provided but not defined: -config"),
  });
}

// Subcommands of the other role get a message naming the binary that has them, while an unknown
// word such as "list" gets the usage line. The remaining rows pin required options, identifier
// formats and time limits.
TEST_F(ParseTest, HubPair) {
  run({
      bad("hub", {"pair"}, "usage: pair create|listen|revoke|recovery-create|recovery-listen ..."),
      bad("hub", {"pair", "list"}, "usage: pair create|listen|revoke|recovery-create|recovery-listen ..."),
      bad("hub", {"pair", "join"}, "pair join is available only in korvane-edge"),
      bad("hub", {"pair", "accept"}, "pair accept is available only in korvane-edge"),
      bad("hub", {"pair", "inspect"}, "pair inspect is available only in korvane-edge"),
      bad("hub", {"pair", "recover"}, "pair recover is available only in korvane-edge"),
      bad("hub", {"pair", "recovery-join"}, "pair recovery-join is available only in korvane-edge"),
      ok("hub", {"pair", "create", "--endpoint", "192.0.2.1:443", "--out-file", "/b.txt", "--ttl", "10m"},
         [] {
           auto c = hubBase("pair-create");
           c.Endpoint = "192.0.2.1:443";
           c.OutputFile = "/b.txt";
           // The upper limit is included: 10m passes and 11m fails. At the lower end 999ms is
           // refused, so the value is not rounded up to one second.
           c.TTL = 10min;
           return c;
         }),
      bad("hub", {"pair", "create", "--out-file", "/b.txt"}, "pair create requires --endpoint host:port"),
      bad("hub", {"pair", "create", "--endpoint", "192.0.2.1:443", "--out-file", "bundle.txt"},
          "pair create requires an absolute --out-file path"),
      bad("hub", {"pair", "create", "--endpoint", "192.0.2.1:443", "--out-file", "/b", "--ttl", "11m"},
          "pair create --ttl must be 1s..10m"),
      bad("hub", {"pair", "create", "--endpoint", "e:1", "--out-file", "/b", "--ttl", "999ms"},
          "pair create --ttl must be 1s..10m"),
      ok("hub", {"pair", "listen", "--listen", "127.0.0.1:0", "--token-id", "abcdefgh"},
         [] {
           // The token is optional for listen, but one that is given must be well formed: "abc" is
           // refused. Timeout falls back to ten minutes when left out, while an explicit 0s is an
           // error and does not select that default.
           auto c = hubBase("pair-listen");
           c.ListenAddress = "127.0.0.1:0";
           c.TokenID = "abcdefgh";
           c.Timeout = 10min;
           return c;
         }),
      bad("hub", {"pair", "listen", "--listen", "127.0.0.1:0", "--timeout", "0s"},
          "pair listen requires --listen and --timeout must be 1s..10m"),
      bad("hub", {"pair", "listen"}, "pair listen requires --listen and --timeout must be 1s..10m"),
      bad("hub", {"pair", "listen", "--listen", "127.0.0.1:0", "--token-id", "abc"},
          "pair listen --token-id must be canonical"),
      bad("hub", {"pair", "revoke", "--token-id", "abcdefg"}, "pair revoke requires a canonical --token-id"),
      bad("hub", {"pair", "revoke"}, "pair revoke requires a canonical --token-id"),
      bad("hub", {"pair", "revoke", "--token-id", std::string(129, 'a')}, "pair revoke requires a canonical --token-id"),
      bad("hub", {"pair", "revoke", "--token-id", "abcd.fgh"}, "pair revoke requires a canonical --token-id"),
      ok("hub", {"pair", "revoke", "--token-id", "A_b-1234"},
         [] {
           // Eight characters are enough, and upper case, digits, "_" and "-" are accepted. The
           // rows above refuse seven characters, 129 characters, and an eight-character token
           // containing a dot.
           auto c = hubBase("pair-revoke");
           c.TokenID = "A_b-1234";
           return c;
         }),
      ok("hub", {"pair", "recovery-create", "--pair-id", "pair-0001", "--out-file", "/r"},
         [] {
           // No --ttl is given, so the expected ten minutes are the default. An explicit 0s is
           // refused two rows further down.
           auto c = hubBase("pair-recovery-create");
           c.PairID = "pair-0001";
           c.OutputFile = "/r";
           c.TTL = 10min;
           return c;
         }),
      bad("hub", {"pair", "recovery-create", "--pair-id", "short", "--out-file", "/r"},
          "pair recovery requires a canonical existing --pair-id"),
      bad("hub", {"pair", "recovery-create", "--pair-id", "pair-0001", "--out-file", "/r", "--ttl", "0s"},
          "pair recovery-create requires absolute --out-file and ttl 1s..10m"),
      bad("hub", {"pair", "recovery-create", "--pair-id", "pair-0001", "--listen", "x"},
          "flag provided but not defined: -listen"),
      bad("hub", {"pair", "recovery-listen", "--pair-id", "pair-0001", "--out-file", "/r"},
          "flag provided but not defined: -out-file"),
      bad("hub", {"pair", "recovery-listen", "--pair-id", "pair-0001", "--token-id", "abcdefgh"},
          "pair recovery-listen requires --token-id, --listen and timeout 1s..10m"),
      ok("hub", {"pair", "recovery-listen", "--pair-id", "pair-0001", "--token-id", "abcdefgh", "--listen", ":1"},
         [] {
           // This form takes --listen and a timeout where recovery-create takes --out-file and a
           // ttl; each refuses the other's option as undefined.
           auto c = hubBase("pair-recovery-listen");
           c.PairID = "pair-0001";
           c.TokenID = "abcdefgh";
           c.ListenAddress = ":1";
           c.Timeout = 10min;
           return c;
         }),
  });
}

// The recovery-join variants below are copies of one valid argument list, each altered in one
// respect so that a refusal has a single cause.
TEST_F(ParseTest, EdgePair) {
  // Three feature values that must come out as two: " udp_forward " is trimmed, then equals the
  // last one. The order of the elements matters, because the lines below use positions 7, 10 and
  // the last.
  std::vector<std::string> recoveryJoin = {"pair",          "recovery-join", "--out-file",    "/o",
                                           "--hub-key-hash", kHash,          "--policy-hash", kHash,
                                           "--hub-ca-hash",  kHash,          "--feature",     " udp_forward ",
                                           "--feature",      "tcp_forward",  "--feature=udp_forward"};
  auto upper = recoveryJoin;
  // Position 7 is the value of --policy-hash. The text is still 64 characters long, so the refusal
  // comes from the capital letter.
  upper[7] = std::string(63, 'a') + "A";
  auto spaced = recoveryJoin;
  // Replaces the final feature with one that has a space in the middle, which trimming cannot
  // remove.
  spaced.back() = "--feature=tcp forward";
  // The first ten elements end with the --hub-ca-hash value, so the required options remain and
  // the features are gone.
  auto noFeature = std::vector<std::string>(recoveryJoin.begin(), recoveryJoin.begin() + 10);
  auto tooMany = noFeature;
  // Values f0 to f64 make 65 different features. The error must name f64, the first one over the
  // limit.
  for (int i = 0; i < 65; ++i) tooMany.push_back("--feature=f" + std::to_string(i));
  auto sixtyFour = noFeature;
  // Values f0 to f63 fill the limit exactly and are checked after the table.
  for (int i = 0; i < 64; ++i) sixtyFour.push_back("--feature=f" + std::to_string(i));
  auto relativeRecovery = recoveryJoin;
  relativeRecovery.push_back("--token-file=kvr1.txt");

  run({
      bad("edge", {"pair"}, "usage: pair inspect|join|recover|recovery-join ..."),
      bad("edge", {"pair", "create"}, "pair create is available only in korvane-hub"),
      bad("edge", {"pair", "listen"}, "pair listen is available only in korvane-hub"),
      bad("edge", {"pair", "revoke"}, "pair revoke is available only in korvane-hub"),
      bad("edge", {"pair", "recovery-create"}, "pair recovery is available only in korvane-hub"),
      bad("edge", {"pair", "recovery-listen"}, "pair recovery is available only in korvane-hub"),
      ok("edge", {"pair", "inspect", "--json"},
         [] {
           // inspect has no --config option, so the expected path is empty.
           auto c = base("pair-inspect");
           c.JSON = true;
           return c;
         }),
      bad("edge", {"pair", "inspect", "--token-file", "b.txt"},
          "pair inspect --token-file must be an absolute private file path"),
      bad("edge", {"pair", "inspect", "--config", "/e"}, "flag provided but not defined: -config"),
      ok("edge", {"pair", "join", "--token-file", "/b"},
         [] {
           // The default timeout here is 45 seconds, not the ten minutes that the hub's listen
           // uses.
           auto c = edgeBase("pair-join");
           c.TokenFile = "/b";
           c.Timeout = 45s;
           return c;
         }),
      ok("edge", {"pair", "accept", "--timeout", "60s"},
         [] {
           // "accept" is another word for join: it yields the same name, and its errors also say
           // "pair join". Sixty seconds is the longest timeout allowed, as 61s is refused.
           auto c = edgeBase("pair-join");
           c.Timeout = 60s;
           return c;
         }),
      bad("edge", {"pair", "join", "--timeout", "61s"}, "pair join requires timeout 1s..1m"),
      // Refused before anything is sent: the bundle could not be removed afterwards.
      bad("edge", {"pair", "join", "--token-file", "bundle.txt"},
          "pair join --token-file must be an absolute private file path"),
      bad("edge", {"pair", "accept", "--token-file", "./b"},
          "pair join --token-file must be an absolute private file path"),
      bad("edge", relativeRecovery, "pair recovery-join --token-file must be an absolute private file path"),
      bad("edge", {"pair", "accept", "--timeout", "61s"}, "pair join requires timeout 1s..1m"),
      ok("edge", {"pair", "recover"}, [] { return edgeBase("pair-recover"); }),
      ok("edge", recoveryJoin,
         [] {
           auto c = edgeBase("pair-recovery-join");
           c.OutputFile = "/o";
           c.HubKeyHash = c.PolicyHash = c.HubCAHash = kHash;
           // Features come out trimmed, sorted and without duplicates, so the order and repetition
           // on the command line do not affect the record.
           c.Features = {"tcp_forward", "udp_forward"};
           c.Timeout = 45s;
           return c;
         }),
      bad("edge", upper,
          "pair recovery-join requires original --hub-key-hash, --policy-hash, --hub-ca-hash, --feature and absolute "
          "--out-file"),
      // Taken without --feature: a pair whose scope is empty must stay recoverable.
      ok("edge", noFeature,
         [] {
           // Features stays empty here. An option that is present but blank is different: the "
           // " row below is refused.
           auto c = edgeBase("pair-recovery-join");
           c.OutputFile = "/o";
           c.HubKeyHash = c.PolicyHash = c.HubCAHash = kHash;
           c.Timeout = 45s;
           return c;
         }),
      bad("edge", spaced, "invalid value \"tcp forward\" for flag -feature: feature scope must not contain white space"),
      bad("edge", tooMany, "invalid value \"f64\" for flag -feature: at most 64 feature values are allowed"),
      bad("edge", {"pair", "recovery-join", "--feature", "   "},
          "invalid value \"   \" for flag -feature: feature scope must be 1..64 bytes"),
  });
  // Only the size is checked. This runs even if a row above failed, because a failed ASSERT inside
  // run does not end this test.
  auto got = Parse("edge", sixtyFour);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Features.size(), 64u);
}

// "6to4" and "six-to-four" are the same command and give names starting with "sixfour-". The rows
// check which role has a phase, which files it requires, and which message appears when one is
// absent.
TEST_F(ParseTest, SixToFour) {
  // Meets the hub's format for pair identifiers, so rows using it fail for another reason.
  const std::string pid = "pair-0001";
  run({
      bad("hub", {"six-to-four"}, "usage: six-to-four PHASE [private file flags]"),
      bad("hub", {"6to4", "sign-ack"}, "six-to-four phase is unavailable for this role"),
      bad("edge", {"6to4", "sign-prepare"}, "six-to-four phase is unavailable for this role"),
      ok("hub", {"6to4", "context"}, [] { return hubBase("sixfour-context"); }),
      ok("edge", {"six-to-four", "context", "--pair-id", "x"},
         [] {
           // The edge accepts a one-character identifier for this phase, whereas the next row
           // shows the hub refusing "short".
           auto c = edgeBase("sixfour-context");
           c.PairID = "x";
           return c;
         }),
      bad("hub", {"six-to-four", "context", "--pair-id", "short"}, "Hub six-to-four phase requires a canonical --pair-id"),
      bad("hub", {"6to4", "sign-prepare", "--out-file", "/o", "--pair-id", pid},
          "six-to-four sign-prepare requires --claims-file"),
      bad("hub", {"6to4", "sign-prepare", "--claims-file", "/c", "--pair-id", pid},
          "six-to-four phase requires an absolute --out-file"),
      bad("hub", {"6to4", "sign-prepare", "--out-file", "/o", "--claims-file", "/c"},
          "Hub six-to-four phase requires a canonical --pair-id"),
      bad("hub", {"6to4", "sign-prepare", "--out-file", "o", "--claims-file", "/c", "--pair-id", pid},
          "six-to-four file paths must be absolute"),
      bad("hub", {"6to4", "sign-prepare", "--out-file", "/o", "--claims-file", "/c", "--pair-id", std::string(257, 'p')},
          "Hub six-to-four phase requires a canonical --pair-id"),
      ok("hub", {"6to4", "sign-prepare", "--out-file", "/o", "--claims-file", "/c", "--pair-id", std::string(256, 'p')},
         [] {
           // Upper limit of the identifier: 256 characters pass, and 257 in the row above fail.
           auto c = hubBase("sixfour-sign-prepare");
           c.OutputFile = "/o";
           c.ClaimsFile = "/c";
           c.PairID = std::string(256, 'p');
           return c;
         }),
      bad("hub", {"6to4", "verify-ack", "--out-file", "/o", "--pair-id", pid, "--prepare-file", "/p"},
          "six-to-four verify-ack requires --decision-file"),
      bad("hub", {"6to4", "verify-ack", "--out-file", "/o", "--pair-id", pid, "--decision-file", "/d"},
          "six-to-four verify-ack requires --prepare-file"),
      bad("edge", {"six-to-four", "sign-ack", "--out-file", "/o", "--decision-file", "/d", "--prepare-file", "/p"},
          "six-to-four sign-ack requires --final-receipt-file"),
      ok("edge",
         {"6to4", "verify-prepare", "--out-file", "/o", "--token-file", "/t", "--hub-key-hash", "h", "--json"},
         [] {
           // The edge needs no --pair-id for this phase, and "h" is accepted as the key hash,
           // unlike in pair recovery-join, where the hashes must have the full form.
           auto c = edgeBase("sixfour-verify-prepare");
           c.OutputFile = "/o";
           c.TokenFile = "/t";
           c.HubKeyHash = "h";
           c.JSON = true;
           return c;
         }),
      ok("hub", {"6to4", "recovery-decision", "--txid", kTXID},
         [] {
           // This phase needs neither --out-file nor, on the hub, --pair-id. Giving --out-file is
           // an error, as a later row shows.
           auto c = hubBase("sixfour-recovery-decision");
           c.TXID = kTXID;
           return c;
         }),
      bad("hub", {"6to4", "recovery-decision", "--txid", kTXID + "="},
          "six-to-four recovery-decision requires canonical --txid"),
      bad("edge", {"6to4", "recovery-decision", "--txid", kTXID.substr(0, 42)},
          "six-to-four recovery-decision requires canonical --txid"),
      bad("edge", {"6to4", "recovery-decision", "--txid", kTXID, "--out-file", "/o"},
          "six-to-four recovery-decision uses only fixed durable phase files"),
      bad("hub", {"6to4", "context", "--lang", "de"}, "--lang must be en or fa"),
  });
}

// Calls Parse directly because the environment has to change between calls, which a table row
// cannot express.
TEST_F(ParseTest, DefaultLanguageFromEnvironment) {
  ::setenv("KORVANE_LANG", "  FA ", 1);
  // Spaces around the value and its letter case are ignored, so "  FA " becomes "fa".
  auto c = Parse("hub", std::vector<std::string>{"status"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Lang, "fa");
  // An explicit option wins over the environment.
  c = Parse("hub", std::vector<std::string>{"status", "--lang", "en"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Lang, "en");
  c = Parse("edge", std::vector<std::string>{"help", "--lang", "en"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Lang, "fa");  // help ignores --lang
  ::setenv("KORVANE_LANG", "fa_IR", 1);
  // An unsupported value such as "fa_IR" falls back to "en" without an error, unlike a bad --lang.
  c = Parse("hub", std::vector<std::string>{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Lang, "en");
}

// The usage mark must survive an added prefix, so callers can give context without losing the
// error's kind. The last check uses the same text without the mark.
TEST(UsageErrorTest, RecognisedThroughWrapping) {
  auto err = UsageError("bad");
  EXPECT_EQ(err.Message(), "bad");
  EXPECT_TRUE(IsUsageError(err));
  EXPECT_TRUE(IsUsageError(base::WrapPrefix("outer", err)));
  EXPECT_FALSE(IsUsageError(base::Error("bad")));
}

}  // namespace
}  // namespace korvane::cli
