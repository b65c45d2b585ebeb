/*
 * Runs the shared diagnosis, adds one check on the completed pair, prints the report and turns an
 * unhealthy one into an error. The pair check needs a loaded configuration to find the state, so
 * it is skipped when there is none.
 */
#include "internal/app/edge/doctor.hpp"

#include "internal/app/edge/pair_state.hpp"

namespace korvane::app::edge {

const base::Error ErrEdgeDoctorFailed("edge doctor reported failed checks");

base::Result<std::string> loadCompletedPairForDoctor(const config::Config& cfg) {
  auto pair = loadPendingPair(cfg);
  if (!pair) return base::Fail(pair.error());
  if (auto id = checkConfiguredPairID(cfg, *pair); !id) {
    // What serve says, and what to put in the configuration instead.
    return base::Fail(base::Wrapf(id.error(), "node.pair_id conflicts with completed pair state; "
                                              "the completed pair's ID is {}", pair->PairID));
  }
  return pair->PairID;
}

void addPairedIdentityCheck(common::DoctorReport& report, const config::Config& cfg, const CompletedPairLoader& load) {
  // Calling an empty std::function would throw, so a missing loader becomes a failed check
  // instead.
  if (!load) {
    report.Add("paired_identity", false, "completed pair identity is unavailable");
    return;
  }
  auto pair = load(cfg);
  // Only an ID conflict puts its own message in the report, since it names the ID to configure;
  // other load errors get the general text.
  if (!pair && base::Is(pair.error(), ErrPairIDConflict)) {
    report.Add("paired_identity", false, pair.error().Message());
    return;
  }
  report.Add("paired_identity", pair.has_value(),
             pair ? "completed pair identity is available" : "completed pair identity is unavailable");
}

base::Result<void> runDoctor(const cli::IO& io, const cli::Command& cmd, const CompletedPairLoader& load) {
  auto d = common::Diagnose(cmd.ConfigPath, "edge");
  if (d.Config) addPairedIdentityCheck(d.Report, *d.Config, load);
  // Printed before the verdict, so a failing node still shows its report; a write error takes
  // precedence over the verdict.
  if (auto printed = common::PrintDoctor(cmd.Lang, cmd.JSON, *io.Out, d.Report); !printed) return printed;
  if (!d.Report.Healthy) return base::Fail(ErrEdgeDoctorFailed);
  return {};
}

}  // namespace korvane::app::edge
