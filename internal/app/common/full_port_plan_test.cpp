/*
 * Checks the full-port plan from its parts up to the printed command: identifiers, protected
 * ports, JSON and text output, refusals, and what changes when the file is edited. The command
 * tests write a configuration into a temporary directory and load it through the real role loader,
 * while the port test fills a Config by hand. Time is passed in as kNow, so results do not depend
 * on the clock.
 */
#include "internal/app/common/full_port_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/app/common/role_config.hpp"
#include "internal/base/json.hpp"
#include "internal/firewall/grammar.hpp"

namespace korvane::app::common {
namespace {

using namespace std::chrono_literals;

// The plan carries an expiry time, so it is built and validated at this same instant.
const firewall::Time kNow = firewall::Time(std::chrono::seconds(1767225600));

// The role here is the file's own word, "iran" for the hub binary and "kharej" for the edge. The
// ports 22, 8443, 443, 15001 and 15002 are looked for again in the generated program. The text is
// a format string, so a literal brace in it must be doubled.
std::string fullPortConfig(std::string_view role, std::string_view name, std::string_view mode = "full_port") {
  return fmt::format(R"(schema_version = 1

[node]
role = "{}"
name = "{}"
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
address = "198.51.100.7:443"

[transport.tls]
min_version = "1.3"

[transport.reconnect]
initial_backoff = "1s"
max_backoff = "30s"
jitter_percent = 20

[forwarding]
mode = "{}"
protected_tcp_ports = [22, 8443]
full_port_tcp_proxy = 15001
full_port_udp_proxy = 15002
tcp_ranges = ["1000-1001"]

[health]
interval = "5s"
failure_threshold = 3
recovery_threshold = 2
probe_rounds = 3
max_probe_bytes = 65536

[network]
mss_clamp = "auto"
)",
                     role, name, mode);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/korvane-plan-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Fixed values guard the derivation itself: a changed formula would give an existing node name
// another mark and table.
TEST(FullPortIdentifiers, DerivedFromTheNodeName) {
  const FullPortIdentifiers ids = fullPortIdentifiers("hub-main");
  EXPECT_EQ(ids.Mark, 0x4bdf2cu);
  EXPECT_EQ(ids.RouteTable, 20781);
  EXPECT_EQ(ids.Priority, 20781);
  const FullPortIdentifiers again = fullPortIdentifiers("hub-main");
  EXPECT_EQ(again.Mark, ids.Mark);
  EXPECT_NE(fullPortIdentifiers("hub-other").Mark, ids.Mark);
}

TEST(FullPortProtectedPorts, ConfiguredAndCarrierPorts) {
  config::Config cfg;
  // Given in descending order so that the expected list proves the sorting.
  cfg.Forwarding.ProtectedTCPPorts = {8443, 22};
  cfg.Transport.Endpoints = {config::Endpoint{"main", "198.51.100.7:443", {}}};
  auto ports = fullPortProtectedPorts(cfg);
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->TCP, (std::vector<std::uint16_t>{22, 443, 8443}));
  // No UDP port is configured; 443 comes from the carrier endpoint, which is added to both lists.
  EXPECT_EQ(ports->UDP, (std::vector<std::uint16_t>{443}));

  // "0443" splits well and fails the canonical test, while the address without a colon below
  // already fails in the split, whose reason is appended to the message.
  cfg.Transport.Endpoints = {config::Endpoint{"main", "198.51.100.7:0443", {}}};
  EXPECT_EQ(fullPortProtectedPorts(cfg).error().Message(), "app: carrier endpoint \"main\" has a noncanonical port");
  cfg.Transport.Endpoints = {config::Endpoint{"main", "198.51.100.7", {}}};
  EXPECT_EQ(fullPortProtectedPorts(cfg).error().Message(),
            "app: carrier endpoint \"main\" has no canonical port: address 198.51.100.7: missing port in address");
  cfg.Transport.Endpoints.clear();
  cfg.Forwarding.ProtectedUDPPorts = {0};
  EXPECT_EQ(fullPortProtectedPorts(cfg).error().Message(), "app: protected UDP port cannot be zero");
}

TEST(PrintFullPortPlan, JsonMembersInOrderAndNothingWritten) {
  TempDir dir;
  const std::string path = dir.write("hub.toml", fullPortConfig("iran", "hub-main"));
  cli::StringWriter out;
  ASSERT_TRUE(PrintFullPortPlan(path, "hub", false, true, out, kNow));
  ASSERT_TRUE(out.str().ends_with("}\n"));
  auto parsed = base::ParseJSON(out.str());
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "instance", "owner_tag", "config_hash", "created_at",
                                            "expires_at", "operations", "hash"}));
  auto plan = firewall::DecodePlan(*parsed);
  // Decoding the printed JSON must give back a plan that still validates, so the output has to
  // carry everything validation needs.
  ASSERT_TRUE(plan);
  EXPECT_TRUE(firewall::Validate(*plan, kNow));
  std::ifstream in(path);
  // Reads the file back as raw bytes, because the hash covers exactly those.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(plan->ConfigHash, ConfigHash(raw));
  // The mark derived from "hub-main", written as hexadecimal text in the command's arguments.
  EXPECT_EQ(plan->Operations[0].Apply[0].Args[6], "0x4bdf2c");
  const std::string& program = plan->Operations[2].Apply[0].Stdin;
  // The TCP proxy port 15001 is not among the protected ports passed in; the firewall builder adds
  // it, and likewise 15002 for UDP.
  EXPECT_NE(program.find("tcp dport { 22, 443, 8443, 15001 }"), std::string::npos);
  EXPECT_NE(program.find("udp dport { 443, 15002 }"), std::string::npos);
  // Nothing beside the configuration appeared.
  EXPECT_EQ(std::system(("test $(ls -A " + dir.path() + " | wc -l) -eq 1").c_str()), 0);

  cli::StringWriter text;
  ASSERT_TRUE(PrintFullPortPlan(path, "hub", false, false, text, kNow));
  EXPECT_TRUE(text.str().starts_with("1. Reserve and add the Korvane IPv4 policy rule for the owned packet mark\n"));
}

// The range file loads, so its refusal comes from the mode check. The edge file is refused only
// when IPv6 is asked for: the same path succeeds without it.
TEST(PrintFullPortPlan, RefusedConfigurations) {
  TempDir dir;
  cli::StringWriter out;
  const std::string range = dir.write("range.toml", fullPortConfig("iran", "hub-main", "range"));
  EXPECT_EQ(PrintFullPortPlan(range, "hub", false, false, out, kNow).error().Message(),
            "app: full-port dry-run requires forwarding.mode=full_port");
  const std::string edge = dir.write("edge.toml", fullPortConfig("kharej", "edge-main"));
  EXPECT_EQ(PrintFullPortPlan(edge, "edge", true, false, out, kNow).error().Message(),
            "full-port IPv6 interception is not implemented; refusing a plan that could black-hole IPv6 traffic");
  EXPECT_TRUE(PrintFullPortPlan(edge, "edge", false, false, out, kNow));
  EXPECT_EQ(out.str().find("Error"), std::string::npos);
}

TEST(BuildFullPortPlan, SameNodeSameIdentifiersOtherFileOtherHash) {
  TempDir dir;
  const std::string text = fullPortConfig("iran", "hub-main");
  auto a = LoadRoleConfig(dir.write("a.toml", text), "hub");
  // The appended comment changes the bytes but not the settings, so the hashes must differ while
  // the network operations stay equivalent, even with creation times a second apart.
  auto b = LoadRoleConfig(dir.write("b.toml", text + "\n# edited\n"), "hub");
  ASSERT_TRUE(a && b);
  auto pa = BuildFullPortPlan(a->Raw, false, kNow, a->Config);
  auto pb = BuildFullPortPlan(b->Raw, false, kNow + 1s, b->Config);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa->ConfigHash, pb->ConfigHash);
  EXPECT_TRUE(firewall::networkOperationsEquivalent(pa->Operations, pb->Operations));
  // Calls the builder directly with a changed mode, past the command's own check, to reach the
  // builder's separate message.
  config::Config range = a->Config;
  range.Forwarding.Mode = "range";
  EXPECT_EQ(BuildFullPortPlan(a->Raw, false, kNow, range).error().Message(),
            "app: full-port plan requires forwarding.mode=full_port");
}

}  // namespace
}  // namespace korvane::app::common
