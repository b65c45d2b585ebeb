// The `serve` command: the preflight that loads everything serving needs
// before anything opens, then the serve engine.
#pragma once

#include <chrono>
#include <memory>

#include "internal/app/common/admission.hpp"
#include "internal/app/hub/acceptance.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::hub {

// The bound of one admission exchange.
inline constexpr std::chrono::seconds kAdmissionTimeout{10};

// What the preflight hands on.
struct hubServePreflight {
  config::Config config;
  common::HubAdmission admission;  // PairsRoot, HubIdentity, HubKeyHash, Timeout
};

class servedPairs;

// AdmitPair of `admission`, which the returned function keeps alive, with
// the streams each admitted pair's edge accepts while serving `forwarding`
// (common::pairPolicyJudge, once per signed policy); each admission is told
// to `served`, when given.
AdmitPairCarrierFunc boundHubAdmission(common::HubAdmission admission, const config::ForwardingConfig& forwarding,
                                       std::shared_ptr<servedPairs> served = nullptr);

// How the preflight comes by the node key: serve makes one on first start;
// commands that only sign or verify for an existing pair must find it.
enum class NodeKeyMode { LoadOrCreate, LoadExisting };

// Loads the role configuration as `config validate` judges it, the node
// identity (created when absent and `keys` allows it), and checks the
// endpoint and the transport chain the command names. The first failure is returned; nothing but a new key pair
// is left behind.
base::Result<hubServePreflight> preflightServe(const cli::Command& cmd, NodeKeyMode keys = NodeKeyMode::LoadOrCreate);

// The command: preflight, then the serve engine with its defaults until
// `ctx` ends (no error) or serving fails. Carriers refused for their pair's
// record are reported on io's standard error.
base::Result<void> runServe(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

}  // namespace korvane::app::hub
