/*
 * Runs the doctor command against a fixture node three times, changing the pair loader or the
 * configuration path, and compares the printed report and the returned error.
 */
#include "internal/app/edge/doctor.hpp"

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/cli/command.hpp"

namespace korvane::app::edge {
namespace {

using app::testing::PairedNodes;

// Fixed results in place of real pair state, so that the loader alone decides the paired_identity
// line.
base::Result<std::string> pairLoads(const config::Config&) { return std::string(app::testing::kTestPairID); }
base::Result<std::string> pairMissing(const config::Config&) {
  return base::Fail(base::Error("edge app: completed pair state is missing"));
}

TEST(EdgeDoctorTest, PairedIdentityFollowsTheDiagnosis) {
  auto nodes = PairedNodes::Get().Fresh();
  app::testing::NodeConfigOptions o;
  o.pairID = std::string(app::testing::kTestPairID);
  cli::Command cmd;
  cmd.ConfigPath = nodes->edge.WriteConfig(o);
  cmd.Lang = "en";

  cli::StringWriter out;
  cli::IO io{nullptr, &out, nullptr};
  EXPECT_TRUE(runDoctor(io, cmd, pairLoads));
  // Only the end is compared: the pair check comes after the shared ones, whose lines are not the
  // subject here.
  EXPECT_TRUE(out.str().ends_with("[OK] paired_identity — completed pair identity is available\n")) << out.str();

  cli::StringWriter failed;
  io.Out = &failed;
  auto r = runDoctor(io, cmd, pairMissing);
  ASSERT_FALSE(r);
  // The loader's own error must not come through; the caller sees the doctor's error and the
  // report carries the detail.
  EXPECT_TRUE(r.error().SameAs(ErrEdgeDoctorFailed));
  EXPECT_EQ(r.error().Message(), "edge doctor reported failed checks");
  EXPECT_TRUE(failed.str().starts_with("Korvane doctor (edge): failed\n")) << failed.str();
  EXPECT_TRUE(failed.str().ends_with("[FAIL] paired_identity — completed pair identity is unavailable\n"));

  // Without a loadable configuration there is no pair check at all.
  cli::StringWriter none;
  io.Out = &none;
  cmd.ConfigPath = (nodes->dir / "missing.toml").string();
  // The loader would succeed here, so a missing paired_identity line shows that it was not
  // consulted.
  EXPECT_FALSE(runDoctor(io, cmd, pairLoads));
  EXPECT_EQ(none.str(), "Korvane doctor (edge): failed\n[FAIL] config — configuration is missing or invalid\n");
}

}  // namespace
}  // namespace korvane::app::edge
