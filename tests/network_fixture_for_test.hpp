// What the tests of the hub's network commands and of the installer share:
// a full-port hub configuration (node hub-main, carrier on 11.0.0.1:443)
// and small file and kernel-state helpers. Used inside the namespaces of
// internal/firewall/netns_for_test.hpp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/firewall/netns_for_test.hpp"

namespace korvane::testutil {

// Supplies a hub configuration as plain TOML text, plus stateless helpers that put files in place,
// read them back and capture the kernel's network rules as text a test can compare.
inline const std::string kHubConfig = R"(schema_version = 1

[node]
role = "iran"
name = "hub-main"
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
address = "11.0.0.1:443"

[transport.tls]
min_version = "1.3"
certificate_file = "/etc/korvane/credentials/carrier.pem"
private_key_file = "/etc/korvane/credentials/node.key"
ca_file = "/etc/korvane/credentials/carrier.pem"

[transport.reconnect]
initial_backoff = "1s"
max_backoff = "30s"
jitter_percent = 20

[forwarding]
mode = "full_port"
protected_tcp_ports = [22]
full_port_tcp_proxy = 15001
full_port_udp_proxy = 15002

[health]
interval = "5s"
failure_threshold = 3
recovery_threshold = 2
probe_rounds = 3
max_probe_bytes = 65536

[network]
mss_clamp = "auto"
)";

// A path that cannot be opened gives "", the same as an empty file.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unlinking first makes a new file, so a symlink or FIFO at the path is replaced, not written
// through; chmod then sets the exact mode whatever the umask.
inline void writePrivate(const std::string& path, const std::string& content, mode_t mode = 0600) {
  ::unlink(path.c_str());
  // The temporary stream closes at the semicolon, so the content is flushed before chmod.
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string kernelListing() {
  // Semicolons run each command even if an earlier one fails; the exit code is dropped.
  return testutil::Shell("nft list ruleset; ip -4 rule show; ip -4 route show table all").out;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace korvane::testutil
