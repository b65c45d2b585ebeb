// Test fixture: a private directory with a hub configuration that pairing can
// use as it is — state and credentials inside it, the carrier certificate and
// CA in two files, one endpoint, and an explicit TCP map so the pair has a
// scope — plus a private directory for bundle files; and hub commands run in
// this process.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/app/hub/run.hpp"
#include "internal/base/context.hpp"
#include "internal/cli/io.hpp"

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

// A hub command run in this process with its outputs kept.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

inline Outcome run(std::vector<std::string> args, const base::Context& ctx = base::Context::Background(),
                   cli::Writer* out = nullptr) {
  cli::StringReader in("");
  cli::StringWriter sout, serr;
  int code = Run(ctx, args, &in, out != nullptr ? out : &sout, &serr);
  return {code, sout.str(), serr.str()};
}

// Output that ends the command's context once it has been written to: the
// listener's Ready line, then the operator's interrupt.
class InterruptAfterWrite final : public cli::Writer {
 public:
  explicit InterruptAfterWrite(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Result<void> Write(std::string_view data) override {
    text += data;
    cancel_();
    return {};
  }
  std::string text;

 private:
  base::CancelFunc cancel_;
};

}  // namespace korvane::app::hub::testing
