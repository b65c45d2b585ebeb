// A private state directory, both nodes' stores and a signed transcript.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/sixfourstate/journal.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/config/config.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::app::sixfourstate::testing {

using sixfour::testing::Err;

// The role and the directory are pasted between quotes without escaping, so neither may contain a
// quote or a backslash.
inline std::string ConfigText(std::string_view role, std::string_view stateDir) {
  return "schema_version = 1\n"
         "[node]\nrole = \"" + std::string(role) + "\"\nname = \"n1\"\nstate_dir = \"" + std::string(stateDir) + "\"\n"
         "credentials_dir = \"/etc/korvane\"\nnode_key_file = \"/etc/korvane/node.key\"\n"
         "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 1\nmax_streams = 8\n"
         "max_frame_bytes = 65535\nqueue_bytes = 1048576\n"
         "[transport.tls]\nmin_version = \"1.3\"\n"
         "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"1s\"\n"
         "[forwarding]\nmode = \"disabled\"\n"
         "[health]\ninterval = \"1s\"\nfailure_threshold = 1\nrecovery_threshold = 1\nprobe_rounds = 1\nmax_probe_bytes = 1024\n"
         "[network]\nmss_clamp = \"on\"\n";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
    // which then holds the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-sixfour-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary directory may itself be reached through a symbolic link, and the store refuses
    // a link as state directory, so the path is resolved first.
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken the owner's access away, which would stop remove_all from descending;
    // errors go to ec so that cleanup never throws.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // An empty stateDir selects the test's own directory.
  config::Config Config(std::string_view role, std::string_view stateDir = {}) {
    auto cfg = config::Decode(ConfigText(role, stateDir.empty() ? dir_ : stateDir));
    EXPECT_TRUE(cfg) << Err(cfg);
    return *cfg;
  }
  Store Hub() {
    // The hub's anchor leaves the Edge key empty; New accepts that for the hub but not for the
    // edge.
    auto s = Store::New(Config("iran"), TrustAnchor{pair.Hub.PublicHash(), ""});
    EXPECT_TRUE(s) << Err(s);
    return *s;
  }
  Store Edge() {
    auto s = Store::New(Config("kharej"), TrustAnchor{pair.Hub.PublicHash(), pair.Edge.PublicHash()});
    EXPECT_TRUE(s) << Err(s);
    return *s;
  }

  // The entries of the state directory, sorted.
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? dir_ : dir_ + "/" + sub)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorted by bytes, names with a leading dot come
    // before the letters.
    std::sort(out.begin(), out.end());
    return out;
  }

  const base::Context ctx = base::Context::Background();
  sixfour::testing::Pair pair;
  std::string dir_;
};

}  // namespace korvane::app::sixfourstate::testing
