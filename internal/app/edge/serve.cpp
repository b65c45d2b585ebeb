/*
 * Collects what a serve run needs into one configuration and one set of options, then hands both
 * to the engine. The stored state is read first, the effective configuration is derived from it,
 * and the remaining checks compare that result and the command line with the pair. The engine is
 * not started before all of them have passed.
 */
#include "internal/app/edge/serve.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/app/common/admission.hpp"
#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/commands.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/edge/carrier_material.hpp"
#include "internal/app/edge/endpoint_override.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"

namespace korvane::app::edge {

base::Result<servePreflight> preflightServe(std::chrono::system_clock::time_point now, const cli::Command& cmd) {
  // The file as `config validate` and `doctor` judge it: serve runs nothing
  // that they refuse. The effective configuration derived below is checked
  // on its own by the steps after.
  auto loaded = common::LoadServableConfig(cmd.ConfigPath, "edge");
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = loaded->Config;

  // The key exists once the edge has joined; serve never creates it.
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return base::Fail(base::WrapPrefix("edge app: load node identity", node.error()));
  auto pair = loadPendingPair(cfg);
  if (!pair) {
    return base::Fail(base::Error("edge app: verified completed pair state is required for mutual carrier admission"));
  }
  // A node key replaced since the pairing stops here instead of being used in the admission proof.
  if (node->PublicHash() != pair->EdgeKeyHash) {
    return base::Fail(base::Error("edge app: completed pair is bound to a different Edge identity"));
  }

  auto effective = applyEndpointOverride(cfg, *pair);
  if (!effective) return base::Fail(effective.error());
  auto adopted = common::ApplyPairForwardingPolicy(effective->Forwarding, pair->ForwardingPolicy);
  if (!adopted) {
    return base::Fail(base::WrapPrefix("edge app: apply completed pair forwarding policy", adopted.error()));
  }
  // Replaced before the certificate check and the endpoint choice, so both already see the final
  // configuration.
  effective->Forwarding = std::move(*adopted);

  if (auto s = verifyStoredEdgeCarrierMaterial(&*node, *effective, *pair, now); !s) return base::Fail(s.error());
  // The option can only confirm the pair's hub: left out, it is not checked, and another value
  // stops the run without replacing the stored hash.
  if (!cmd.HubKeyHash.empty() && cmd.HubKeyHash != pair->HubKeyHash) {
    return base::Fail(base::Error("edge app: --hub-key-hash conflicts with the accepted pair bundle"));
  }
  if (auto id = checkConfiguredPairID(cfg, *pair); !id) return base::Fail(id.error());
  auto endpoint = common::SelectEndpoint(*effective, cmd.Endpoint);
  if (!endpoint) return base::Fail(endpoint.error());
  // The endpoint was picked from the effective configuration, so the name compared is the one in
  // force after the override.
  if (endpoint->ServerName != pair->CarrierServerName) {
    return base::Fail(base::Error("edge app: configured carrier server_name does not match the accepted pair bundle"));
  }
  // The engine resolves the chain again from the same inputs.
  if (auto chain = common::ResolveTransportChain(cmd.Transport, *effective); !chain) {
    return base::Fail(chain.error());
  }
  auto hubKey = base::DecodeBase64URL(pair->HubPublicKey);
  // Decoding can succeed with the wrong length, so the size is tested too before the bytes are
  // used as a key.
  if (!hubKey || hubKey->size() != identity::kPublicKeySize) {
    return base::Fail(base::Error("edge app: completed pair Hub public key is invalid"));
  }

  servePreflight out;
  // Moved out only now, since the checks above still read it.
  out.Effective = std::move(*effective);
  out.Options.EndpointName = cmd.Endpoint;
  out.Options.Transport = cmd.Transport;
  // Fixed at preflight time and only read afterwards, by every worker.
  out.Options.ProveCarrier = [identity = *node, pairID = pair->PairID, hubKey = std::move(*hubKey)](
                                 base::Context ctx, transport::Carrier* carrier) -> asio::awaitable<base::Result<void>> {
    return common::proveEdgeCarrier(std::move(ctx), carrier, &identity, pairID, kServeAdmissionTimeout,
                                    common::kAdmissionVersion, hubKey, "");
  };
  return out;
}

base::Result<void> runServe(const base::Context& ctx, const cli::Command& cmd) {
  auto preflight = preflightServe(std::chrono::system_clock::now(), cmd);
  if (!preflight) return base::Fail(preflight.error());
  Service service;
  service.Factory = std::make_shared<common::ProductionCarrierFactory>();
  return service.Serve(ctx, preflight->Effective, preflight->Options);
}

}  // namespace korvane::app::edge
