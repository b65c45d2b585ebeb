// The long-running body of `korvane-hub serve`: checks the configuration,
// builds the session pool and the forwarders, gives up the network
// capabilities only the transparent sockets needed, writes the runtime
// status, opens one carrier listener per kind of the transport chain, runs
// the acceptors and the forwarders, keeps the status current, and shuts
// everything down in a fixed order when it is cancelled or a worker fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/hub/acceptance.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::hub {

struct ServeOptions {
  std::string EndpointName;  // --endpoint; empty selects the only endpoint
  std::string Transport;     // --transport; empty uses primary and fallback
  // Required; it also tells which maps each admitted pair's sessions may carry.
  AdmitPairCarrierFunc AdmitPairCarrier;
};

struct Service {
  // Opens the carrier listeners; the production factory when unset.
  std::shared_ptr<common::CarrierFactory> Factory;
  // Run once before anything privileged opens; preflightHubServe when unset.
  std::function<base::Result<void>(const config::Config&)> preflight;
  // Run once after the transparent sockets are prepared;
  // dropRuntimeNetworkCapabilities when unset.
  std::function<base::Result<void>()> dropCapabilities;
  // Network threads (one io_context each); 0 means one per CPU the process may run on.
  int networkThreads = 0;

  // Serves until ctx ends (then no error, after shutdown) or a worker fails
  // (that error); a start-up failure is returned before anything is left
  // open. The configuration is copied.
  base::Result<void> Serve(const base::Context& ctx, const config::Config& cfg, const ServeOptions& options) const;
};

// The verifier of the options: AdmitPairCarrier, which must be set.
base::Result<AdmitPairCarrierFunc> carrierAdmissionFor(const ServeOptions& options);

}  // namespace korvane::app::hub
