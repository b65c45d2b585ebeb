// The edge's `doctor`: the shared checks, then whether the completed pair
// state of this node loads.
#pragma once

#include <functional>

#include "internal/app/common/doctor.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::edge {

// "edge doctor reported failed checks".
extern const base::Error ErrEdgeDoctorFailed;

// Loads the completed pair state of the node that `cfg` describes; success
// means the pair identity is usable.
using CompletedPairLoader = std::function<base::Result<void>(const config::Config& cfg)>;

// The loader the edge program uses: the completed pair state as serve reads it.
base::Result<void> loadCompletedPairForDoctor(const config::Config& cfg);

// Appends "paired_identity" after the shared checks.
void addPairedIdentityCheck(common::DoctorReport& report, const config::Config& cfg, const CompletedPairLoader& load);

// The command: Diagnose, the pair check when the configuration loaded,
// PrintDoctor; an unhealthy report is ErrEdgeDoctorFailed.
base::Result<void> runDoctor(const cli::IO& io, const cli::Command& cmd, const CompletedPairLoader& load);

}  // namespace korvane::app::edge
