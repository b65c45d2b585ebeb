// Test fixture: a private directory with a hub configuration that pairing can
// use as it is — state and credentials inside it, the carrier certificate and
// CA in two files, one endpoint, and an explicit TCP map so the pair has a
// scope — plus a private directory for bundle files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace korvane::app::hub::testing {

class PairConfig {
 public:
  explicit PairConfig(std::string endpointAddress = "127.0.0.1:8443") {
    char tmpl[] = "/tmp/korvane-pair-config-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir + "/out");
    ::chmod((dir + "/out").c_str(), 0700);
    Write(std::move(endpointAddress));
  }
  ~PairConfig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  PairConfig(const PairConfig&) = delete;
  PairConfig& operator=(const PairConfig&) = delete;

  // (Re)writes the configuration file with this carrier endpoint address.
  void Write(std::string endpointAddress) {
    endpoint = std::move(endpointAddress);
    const std::string creds = dir + "/credentials";
    std::ofstream(Path()) << "schema_version = 1\n"
                             "[node]\nrole = \"iran\"\nname = \"hub-main\"\n"
                             "state_dir = \"" + dir + "/state\"\n"
                             "credentials_dir = \"" + creds + "\"\n"
                             "node_key_file = \"" + creds + "/node.key\"\n"
                             "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 3\n"
                             "max_streams = 256\nmax_frame_bytes = 65536\nqueue_bytes = 67108864\n"
                             "[[transport.endpoints]]\nname = \"main\"\naddress = \"" + endpoint + "\"\n"
                             "server_name = \"carrier.example\"\n"
                             "[transport.tls]\nmin_version = \"1.3\"\n"
                             "certificate_file = \"" + creds + "/carrier.pem\"\n"
                             "private_key_file = \"" + creds + "/node.key\"\n"
                             "ca_file = \"" + creds + "/carrier-ca.pem\"\n"
                             "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"30s\"\n"
                             "[forwarding]\nmode = \"explicit\"\n"
                             "[[forwarding.maps]]\nname = \"web\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:18080\"\n"
                             "target_host = \"127.0.0.1\"\ntarget_port = 80\n"
                             "[health]\ninterval = \"5s\"\nfailure_threshold = 3\nrecovery_threshold = 2\n"
                             "probe_rounds = 3\nmax_probe_bytes = 65536\n"
                             "[network]\nmss_clamp = \"auto\"\n";
  }

  std::string Path() const { return dir + "/hub.toml"; }
  std::string State() const { return dir + "/state"; }
  std::string Creds() const { return dir + "/credentials"; }
  // A bundle path in the private output directory.
  std::string Out(const std::string& name) const { return dir + "/out/" + name; }

  std::string dir;
  std::string endpoint;
};

}  // namespace korvane::app::hub::testing
