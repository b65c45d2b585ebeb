/*
 * Writes small configuration files into a temporary directory of its own and checks what loading
 * them returns: the record with the exact bytes when the role fits, or an exact error text when it
 * does not. One template supplies a complete configuration in which only the role varies, so a
 * failure points at the one thing a test changed. The digest test works on strings and needs no
 * directory.
 */
#include "internal/app/common/role_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;

// The [network] table comes last, so a line appended to the result becomes a key of that table;
// the unknown-key case relies on this to be told about "network.extra".
std::string configFor(std::string_view role) {
  return "schema_version = 1\n"
         "[node]\nrole = \"" + std::string(role) + "\"\nname = \"n1\"\nstate_dir = \"/var/lib/korvane\"\n"
         "credentials_dir = \"/etc/korvane\"\nnode_key_file = \"/etc/korvane/node.key\"\n"
         "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 1\nmax_streams = 8\n"
         "max_frame_bytes = 65535\nqueue_bytes = 1048576\n"
         "[transport.tls]\nmin_version = \"1.3\"\n"
         "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"1s\"\n"
         "[forwarding]\nmode = \"disabled\"\n"
         "[health]\ninterval = \"1s\"\nfailure_threshold = 1\nrecovery_threshold = 1\nprobe_rounds = 1\nmax_probe_bytes = 1024\n"
         "[network]\nmss_clamp = \"on\"\n";
}

class RoleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvane-role-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // name is final only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(std::string_view name, std::string_view content) {
    std::string p = dir_ + "/" + std::string(name);
    // The stream is a temporary that ends with this statement, so the content is flushed and the
    // file closed before a test loads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  std::string dir_;
};

// A load that succeeds gives "", so comparing with an expected message also fails when no error
// came back.
std::string errorOf(const base::Result<RoleConfig>& r) { return r ? "" : r.error().Message(); }

TEST_F(RoleConfigTest, EachProgramTakesOnlyItsRole) {
  const std::string edge = write("edge.toml", configFor("kharej"));
  const std::string hub = write("hub.toml", configFor("iran"));
  auto loaded = LoadRoleConfig(edge, "edge");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Config.Node.Role, "kharej");
  EXPECT_EQ(loaded->Raw, configFor("kharej"));
  EXPECT_TRUE(LoadRoleConfig(hub, "hub"));
  EXPECT_EQ(errorOf(LoadRoleConfig(edge, "hub")), "app: hub binary refuses config for role \"kharej\"");
  EXPECT_EQ(errorOf(LoadRoleConfig(hub, "edge")), "app: edge binary refuses config for role \"iran\"");
}

TEST_F(RoleConfigTest, ReadAndDecodeErrorsPassThrough) {
  std::string body = configFor("iran");
  // The "#" and the line feed take two bytes, hence the 2 in the padding: body + 1 + (1048576 -
  // body - 2) + 1 = 1048576. As a comment line, the padding leaves the decoded record alone.
  std::string exact = body + "#" + std::string(1048576 - body.size() - 2, 'x') + "\n";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_TRUE(LoadRoleConfig(write("exact.toml", exact), "hub"));
  EXPECT_EQ(errorOf(LoadRoleConfig(write("big.toml", exact + "\n"), "hub")), "app: file exceeds 1048576 bytes");

  const std::string real = write("real.toml", body);
  ASSERT_EQ(::symlink(real.c_str(), (dir_ + "/link.toml").c_str()), 0);
  EXPECT_EQ(errorOf(LoadRoleConfig(dir_ + "/link.toml", "hub")), "app: expected a regular file");
  EXPECT_EQ(errorOf(LoadRoleConfig(write("unknown.toml", body + "extra = 1\n"), "hub")),
            "unknown config keys: network.extra");
  EXPECT_EQ(errorOf(LoadRoleConfig(write("invalid.toml", configFor("mars")), "hub")),
            "invalid config: node.role must be iran or kharej");
}

TEST(ConfigHashTest, DigestOfTheBytesOnDisk) {
  EXPECT_EQ(ConfigHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string body = configFor("iran");
  EXPECT_EQ(ConfigHash(body), ConfigHash(std::string(body)));
  EXPECT_NE(ConfigHash(body), ConfigHash(body + "# comment\n"));
  EXPECT_NE(ConfigHash(body), ConfigHash(body + "\n"));
  EXPECT_EQ(ConfigHash(body).size(), 64u);
}

}  // namespace
}  // namespace korvane::app::common
