// The edge's `doctor`: the shared checks, then whether the completed pair
// state of this node loads.
#pragma once

#include <functional>
#include <string>

#include "internal/app/common/doctor.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::edge {

// "edge doctor reported failed checks".
extern const base::Error ErrEdgeDoctorFailed;

// Loads the completed pair state of the node that `cfg` describes and judges
// it as serve does before dialling; success is the completed pair's ID.
using CompletedPairLoader = std::function<base::Result<std::string>(const config::Config& cfg)>;

// The loader the edge program uses: the completed pair state as serve reads
// it, and node.pair_id checked against it as serve checks it.
base::Result<std::string> loadCompletedPairForDoctor(const config::Config& cfg);

// Appends "paired_identity" after the shared checks. It fails when the pair
// does not load, and when node.pair_id names another pair than the completed
// one, whose ID the detail then gives.
void addPairedIdentityCheck(common::DoctorReport& report, const config::Config& cfg, const CompletedPairLoader& load);

// The command: Diagnose, the pair check when the configuration loaded,
// PrintDoctor; an unhealthy report is ErrEdgeDoctorFailed.
base::Result<void> runDoctor(const cli::IO& io, const cli::Command& cmd, const CompletedPairLoader& load);

}  // namespace korvane::app::edge
