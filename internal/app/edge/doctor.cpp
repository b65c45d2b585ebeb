#include "internal/app/edge/doctor.hpp"

#include "internal/app/edge/pair_state.hpp"

namespace korvane::app::edge {

const base::Error ErrEdgeDoctorFailed("edge doctor reported failed checks");

base::Result<void> loadCompletedPairForDoctor(const config::Config& cfg) {
  auto pair = loadPendingPair(cfg);
  if (!pair) return base::Fail(pair.error());
  return {};
}

void addPairedIdentityCheck(common::DoctorReport& report, const config::Config& cfg, const CompletedPairLoader& load) {
  const bool ok = load && load(cfg).has_value();
  report.Add("paired_identity", ok,
             ok ? "completed pair identity is available" : "completed pair identity is unavailable");
}

base::Result<void> runDoctor(const cli::IO& io, const cli::Command& cmd, const CompletedPairLoader& load) {
  auto d = common::Diagnose(cmd.ConfigPath, "edge");
  if (d.Config) addPairedIdentityCheck(d.Report, *d.Config, load);
  if (auto printed = common::PrintDoctor(cmd.Lang, cmd.JSON, *io.Out, d.Report); !printed) return printed;
  if (!d.Report.Healthy) return base::Fail(ErrEdgeDoctorFailed);
  return {};
}

}  // namespace korvane::app::edge
