/*
 * Checks the version output, the configuration check and the mapping from errors to exit codes,
 * comparing exact text wherever it is fixed. The configuration tests start from one valid text,
 * edit it, write it to a temporary file and run ValidateConfig on that path. The error tests call
 * WriteCommandError with string writers and compare the exit code and both streams. Tests share no
 * state, so they can run in any order.
 */
#include "internal/app/common/commands.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/common/catalog.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::common {
namespace {

// A complete, valid configuration for `role` ("iran" or "kharej").
std::string validConfig(std::string_view role) {
  // The role is the only placeholder. A literal brace added to this text would have to be doubled,
  // because the whole string is a fmt format. Other tests replace exact lines of it, so a change
  // in wording or spacing here must be carried over to their search strings.
  return fmt::format(R"(schema_version = 1

[node]
role = "{}"
name = "node-main"
state_dir = "/var/lib/korvane"
credentials_dir = "/etc/korvane/credentials"
node_key_file = "/etc/korvane/credentials/node.key"

[transport]
mode = "forward"
profile = "manual"
session_pool = 4
max_streams = 256
max_frame_bytes = 65536
queue_bytes = 67108864

[[transport.endpoints]]
name = "main"
address = "192.0.2.1:443"

[transport.tls]
min_version = "1.3"
certificate_file = "/etc/korvane/credentials/carrier.pem"
private_key_file = "/etc/korvane/credentials/node.key"
ca_file = "/etc/korvane/credentials/carrier-ca.pem"

[transport.reconnect]
initial_backoff = "1s"
max_backoff = "30s"
jitter_percent = 20

[forwarding]
mode = "disabled"

[health]
interval = "5s"
failure_threshold = 3
recovery_threshold = 2
probe_rounds = 3
max_probe_bytes = 65536

[network]
mss_clamp = "auto"
)",
                     role);
}

// Holds a file on disk for the life of the object, so it must outlive the ValidateConfig call that
// is given its path. An implicit copy would share the path, and the first destructor would remove
// the file for both.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal; path_ is taken only after the call.
    char name[] = "/tmp/korvane-cfg-XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    // A short write would leave a truncated configuration and a misleading parse error later, so
    // the full byte count is checked.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(VersionTest, TextLine) {
  cli::StringWriter out;
  ASSERT_TRUE(PrintVersion("hub", false, out).has_value());
  const std::string& line = out.str();
  const std::string prefix = "Korvane hub 0.2.31 (linux/amd64, ";
  // rfind with start position 0 can match only at the very beginning, which makes this a
  // starts-with test.
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The closing parenthesis and newline take two characters; anything beyond prefix plus 2 means
  // the toolchain version is not empty.
  EXPECT_GT(line.size(), prefix.size() + 2);
  EXPECT_EQ(line.substr(line.size() - 2), ")\n");
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(VersionTest, JSONObject) {
  cli::StringWriter out;
  ASSERT_TRUE(PrintVersion("edge", true, out).has_value());
  ASSERT_FALSE(out.str().empty());
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(out.str().find('\n'), out.str().size() - 1);
  auto v = base::ParseJSON(out.str());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Keys are collected in iteration order and compared as a list, so a missing, extra or reordered
  // key fails. "role" before "build" is not alphabetical, which ties the check to the order in
  // which the members were written.
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "build"}));
  EXPECT_EQ((*v)["role"], "edge");
  keys.clear();
  for (auto& [k, _] : (*v)["build"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "toolchain_version", "os", "arch", "time"}));
  EXPECT_EQ((*v)["build"]["version"], "0.2.31");
}

TEST(ValidateConfigTest, TextInBothLanguagesAndJSON) {
  TempFile hub(validConfig("iran"));
  cli::StringWriter en, fa, json;
  auto r = ValidateConfig(hub.path(), "hub", "en", false, en);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(en.str(), "Configuration is valid.\n");
  ASSERT_TRUE(ValidateConfig(hub.path(), "hub", "fa", false, fa).has_value());
  EXPECT_EQ(fa.str(), "پیکربندی معتبر است.\n");
  // The two naming schemes pair up as hub with "iran" and edge with "kharej"; the JSON carries
  // both, so this case shows that neither is put in the other's place.
  TempFile edge(validConfig("kharej"));
  ASSERT_TRUE(ValidateConfig(edge.path(), "edge", "fa", true, json).has_value());
  EXPECT_EQ(json.str(), "{\"binary_role\":\"edge\",\"node_role\":\"kharej\",\"schema_version\":1,\"valid\":true}\n");
}

// Both failing calls share one writer, so the last check also proves that the JSON form prints
// nothing on error.
TEST(ValidateConfigTest, LoaderErrorsPassThrough) {
  TempFile edgeCfg(validConfig("kharej"));
  cli::StringWriter out;
  auto r = ValidateConfig(edgeCfg.path(), "hub", "en", false, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "app: hub binary refuses config for role \"kharej\"");
  EXPECT_EQ(out.str(), "");

  // An unknown table is reported together with the key inside it, hence two names for one mistake.
  TempFile broken("schema_version = 1\n[bogus]\nkey = 1\n");
  r = ValidateConfig(broken.path(), "hub", "en", true, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown config keys: bogus, bogus.key");
  EXPECT_EQ(out.str(), "");
}

// Each value that serve refuses on its own is refused by the check with
// serve's words: the hub's when it opens its carrier listeners, the edge's
// when it dials.
TEST(ValidateConfigTest, RefusesWhatServeRefuses) {
  // One row is a valid configuration with a few edits and the error it must then give. A `want`
  // that ends in ": " is compared as a prefix only, for a message whose tail comes from a
  // lower-level parser.
  struct Case {
    std::string name;
    std::string role;  // "hub" or "edge"
    std::vector<std::pair<std::string, std::string>> edits;  // text replaced in the valid configuration
    std::string want;
  };
  // These strings serve as anchors in the valid text. The first includes the value because
  // [forwarding] has a mode line too, with "disabled".
  const std::string transport = "mode = \"forward\"\n";
  const std::string tls = "min_version = \"1.3\"\n";
  const std::string endpoint = "[[transport.endpoints]]\nname = \"main\"\naddress = \"192.0.2.1:443\"\n";
  // Keeps the anchor line and adds the new one right after it, so the added key lands in the
  // [transport] table; tlsLine does the same for [transport.tls].
  auto primary = [&](std::string line) { return std::pair{transport, transport + line + "\n"}; };
  auto tlsLine = [&](std::string line) { return std::pair{tls, tls + line + "\n"}; };
  // A new table has to be inserted in front of another table's header. Put in the middle of a
  // table, its header would take over the keys that follow.
  const std::pair<std::string, std::string> enableInner{
      "[forwarding]", "[transport.enabled_capabilities]\nws_inner_tls = true\n\n[forwarding]"};
  // Rows that name no primary show the default at work: the hub's certificate error speaks of the
  // quic listener. In the stream row 1048576 bytes over 2048 streams leave 512 each, against
  // 262144 in the valid text (67108864 over 256).
  const std::vector<Case> cases = {
      {"unknown primary", "hub", {primary("primary = \"tsl\"")},
       "app: automatic transport chain: app: unsupported transport \"tsl\""},
      {"unknown fallback", "edge", {primary("fallback = [\"quic\", \"wws\"]")},
       "app: automatic transport chain: app: unsupported transport \"wws\""},
      {"auto as a fallback", "hub", {primary("fallback = [\"auto\"]")},
       "app: automatic transport chain: app: nested automatic transport value is invalid"},
      {"a carrier not enabled", "edge", {primary("primary = \"split_https\"")},
       "app: automatic transport chain: app: transport capability \"split_https\" must be explicitly enabled"},
      {"a carrier disabled", "hub",
       {{"[forwarding]", "[transport.enabled_capabilities]\nquic = false\n\n[forwarding]"}},
       "app: automatic transport chain: app: transport capability \"quic\" is disabled"},
      {"l3 on the hub", "hub", {{transport, "mode = \"l3\"\n"}}, "hub app: only transport.mode=forward is implemented"},
      {"l3 on the edge", "edge", {{transport, "mode = \"l3\"\n"}},
       "edge app: only transport.mode=forward is implemented"},
      {"no endpoint", "hub", {{endpoint, ""}}, "app: no transport endpoints are configured"},
      {"too many streams for the queue", "edge",
       {{"max_streams = 256", "max_streams = 2048"}, {"queue_bytes = 67108864", "queue_bytes = 1048576"}},
       "app: queue_bytes is too small for max_streams"},
      {"no certificate file", "hub",
       {{"certificate_file = \"/etc/korvane/credentials/carrier.pem\"\n", ""}},
       "hub app: activate quic carrier listener: app: TLS certificate, private key, and CA files are required"},
      {"a peer pin that does not parse", "hub", {tlsLine("peer_key_hash = \"nothex\"")},
       "hub app: activate quic carrier listener: app: parse TLS peer pin: "},
      {"WS inner TLS without a pin on the hub", "hub", {primary("primary = \"ws_inner_tls\""), enableInner},
       "hub app: activate ws_inner_tls carrier listener: transport: WS inner TLS requires exactly one additive peer pin"},
      {"WS inner TLS without a pin on the edge", "edge", {primary("primary = \"ws_inner_tls\""), enableInner},
       "transport: WS inner TLS requires exactly one additive peer pin"},
      {"a WSS host with a path", "hub",
       {primary("primary = \"wss\""), {"address = \"192.0.2.1:443\"\n", "address = \"192.0.2.1:443\"\nserver_name = \"a/b\"\n"}},
       "hub app: activate wss carrier listener: transport: invalid WSS host"},
      {"an edge key that is not the node key", "edge",
       {{"private_key_file = \"/etc/korvane/credentials/node.key\"", "private_key_file = \"/etc/korvane/credentials/tls.key\""}},
       "app: automatic paired TLS private_key_file must equal node.node_key_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = validConfig(c.role == "hub" ? "iran" : "kharej");
    // Edits apply in order, each to the result of the one before, and replace only the first
    // match.
    for (const auto& [from, to] : c.edits) {
      const auto at = text.find(from);
      // Without this stop, an anchor that no longer matches would leave the edit out, and the row
      // would test some other configuration.
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    TempFile file(text);
    cli::StringWriter out;
    auto r = ValidateConfig(file.path(), c.role, "en", false, out);
    ASSERT_FALSE(r.has_value());
    // Only the peer pin row takes this branch; the others must match to the last character.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CommandErrorTest, ExitCodesAndOutput) {
  const base::Error plain("boom");
  // `usage` is separate from `code` because exit code 2 does not imply usage text: the EASY
  // prerequisite error gives 2 with the error line alone.
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    bool parseFailed;
    CancelPolicy policy;
    int code;
    bool usage;  // usage text follows the Error: line
  };
  // The wrapped rows prove that the cause is found under a prefix. The row with the same text but
  // another error expects 1, since the match goes by identity and not by message.
  const std::vector<Case> cases = {
      {"none", std::nullopt, false, CancelPolicy::Failure, 0, false},
      {"plain", plain, false, CancelPolicy::Failure, 1, false},
      {"parse", plain, true, CancelPolicy::Failure, 2, true},
      {"usage", cli::UsageError("boom"), false, CancelPolicy::Failure, 2, true},
      {"wrapped usage", base::WrapPrefix("outer", cli::UsageError("boom")), false, CancelPolicy::Failure, 2, true},
      {"easy", ErrEasyPrerequisitesIncomplete, false, CancelPolicy::Failure, 2, false},
      {"wrapped easy", base::WrapPrefix("hub", ErrEasyPrerequisitesIncomplete), false, CancelPolicy::Failure, 2, false},
      {"same text, other error", base::Error("app: EASY prerequisites are incomplete"), false, CancelPolicy::Failure,
       1, false},
      {"cancel stops serve", base::WrapPrefix("serve", base::Canceled), false, CancelPolicy::NormalStop, 0, false},
      {"cancel fails one-shot", base::WrapPrefix("pair join", base::Canceled), false, CancelPolicy::Failure, 1, false},
      {"deadline is a failure", base::DeadlineExceeded, false, CancelPolicy::NormalStop, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli::StringWriter out, err;
    // The input stream is null because no case reads from it. Language "fa" makes the usage
    // comparison below also prove that the language is passed on.
    int code = WriteCommandError("edge", cli::IO{nullptr, &out, &err}, c.err, c.parseFailed, "fa", c.policy);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.str(), "");
    if (!c.err) {
      EXPECT_EQ(err.str(), "");
      // The expected text below dereferences c.err, which is empty in this case.
      continue;
    }
    std::string want = "Error: " + c.err->Message() + "\n";
    if (c.usage) want += cli::Usage("edge", "fa");
    EXPECT_EQ(err.str(), want);
  }
}

TEST(CommandErrorTest, CancelPolicyByCommand) {
  EXPECT_EQ(CancelPolicyFor("serve"), CancelPolicy::NormalStop);
  EXPECT_EQ(CancelPolicyFor("pair-listen"), CancelPolicy::NormalStop);
  // "pair-recovery-listen" is here because it resembles "pair-listen": names are compared whole,
  // so a shared ending does not make an interrupt a normal stop.
  for (auto name : {"pair-join", "network-apply", "sixfour-sign-ack", "easy", "interactive", "pair-recovery-listen"}) {
    EXPECT_EQ(CancelPolicyFor(name), CancelPolicy::Failure) << name;
  }
}

}  // namespace
}  // namespace korvane::app::common
