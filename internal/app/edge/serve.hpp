// `korvane-edge serve`: the preflight that loads the configuration as
// `config validate` judges it, the node key and the completed pair, derives
// the effective configuration (endpoint override and the hub-signed
// forwarding policy over a copy of the configuration), checks the stored
// carrier certificates and the command line against the pair, and builds the
// admission proof; then the serve engine.
#pragma once

#include <chrono>

#include "internal/app/edge/serve_engine.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::edge {

// The time limit of one carrier admission.
inline constexpr std::chrono::seconds kServeAdmissionTimeout{10};

struct servePreflight {
  config::Config Effective;
  ServeOptions Options;
};

// Reads the configuration, the node key, pending-pair.json, the endpoint
// override and the carrier certificate files; writes nothing. The first
// failure is returned.
base::Result<servePreflight> preflightServe(std::chrono::system_clock::time_point now, const cli::Command& cmd);

// The preflight, then the serve engine with the production carrier factory.
base::Result<void> runServe(const base::Context& ctx, const cli::Command& cmd);

}  // namespace korvane::app::edge
