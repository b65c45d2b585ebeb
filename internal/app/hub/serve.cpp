/*
 * Loads what the hub needs, then runs the serve engine until it returns. The preflight yields the
 * configuration and the admission; runServe wraps the admission in a function the engine is handed
 * for its carriers. One servedPairs object joins two paths: an admission notes its pair there, and
 * the refusal log asks it whether a refused pair ID was known. It has to learn the pairs before
 * serving starts and be stopped after serving ends.
 */
#include "internal/app/hub/serve.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/commands.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/hub/engine.hpp"
#include "internal/app/hub/refusal_log.hpp"
#include "internal/app/hub/served_pairs.hpp"

namespace korvane::app::hub {

namespace {

// The shared pointers are taken by value so that the coroutine frame keeps them alive across the
// co_await, even when the function that started it is gone. The carrier is only referenced, so the
// caller must keep it until the exchange ends.
asio::awaitable<base::Result<admittedPair>> admitWith(std::shared_ptr<const common::HubAdmission> admission,
                                                      std::shared_ptr<common::pairPolicyJudge> maps,
                                                      std::shared_ptr<servedPairs> served, base::Context ctx,
                                                      transport::Carrier& carrier) {
  auto pair = co_await admission->AdmitPair(std::move(ctx), &carrier);
  if (!pair) co_return base::Fail(pair.error());
  // Reached only after a successful admission, so a refused claim cannot make its own pair ID
  // count as known.
  if (served) served->Admitted(*pair);
  co_return admittedPair{.PairID = pair->Record.PairID, .Maps = maps->For(*pair).Maps};
}

}  // namespace

AdmitPairCarrierFunc boundHubAdmission(common::HubAdmission admission, const config::ForwardingConfig& forwarding,
                                       std::shared_ptr<servedPairs> served) {
  // Held through a shared pointer, so copies of the returned function and exchanges still in
  // flight use one admission and one policy judge.
  auto shared = std::make_shared<const common::HubAdmission>(std::move(admission));
  auto maps = std::make_shared<common::pairPolicyJudge>(forwarding);
  return [shared, maps, served](base::Context ctx, transport::Carrier& carrier) {
    return admitWith(shared, maps, served, std::move(ctx), carrier);
  };
}

base::Result<hubServePreflight> preflightServe(const cli::Command& cmd, NodeKeyMode keys) {
  // The file as `config validate` and `doctor` judge it, before a key is
  // made: --transport and --endpoint pick from it, they do not excuse the rest.
  auto loaded = common::LoadServableConfig(cmd.ConfigPath, "hub");
  if (!loaded) return base::Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  auto node = keys == NodeKeyMode::LoadOrCreate ? common::LoadOrCreateIdentity(cfg.Node.NodeKeyFile)
                                                : identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return base::Fail(base::WrapPrefix("hub app: load node identity", node.error()));
  if (auto e = common::SelectEndpoint(cfg, cmd.Endpoint); !e) return base::Fail(e.error());
  if (auto c = common::ResolveTransportChain(cmd.Transport, cfg); !c) return base::Fail(c.error());
  hubServePreflight p;
  // cfg refers into loaded, so this move has to follow the last use of cfg; from here on the
  // configuration is read through p.config.
  p.config = std::move(loaded->Config);
  p.admission.PairsRoot = common::HubPairsRoot(p.config.Node.StateDir);
  // Taken before the next line moves the identity out of node.
  p.admission.HubKeyHash = node->PublicHash();
  p.admission.HubIdentity = std::move(*node);
  p.admission.Timeout = kAdmissionTimeout;
  return p;
}

base::Result<void> runServe(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto p = preflightServe(cmd);
  if (!p) return base::Fail(p.error());
  ServeOptions options;
  options.EndpointName = cmd.Endpoint;
  options.Transport = cmd.Transport;
  // What the hub has and had is read here, before any carrier comes: a
  // removed pair's edge that dials at once is known as such.
  auto pairs = std::make_shared<servedPairs>(p->config.Node.StateDir);
  pairs->Learn();
  auto refusals = std::make_shared<refusalLog>(io.Normalize().Err, refusalLog::Clock::now,
                                               [pairs](std::string_view id) { return pairs->Had(id); });
  // Set before the admission is moved into boundHubAdmission, which shares it as const from then
  // on.
  p->admission.PairRefused = [refusals](const common::carrierRefusal& refusal) { refusals->Refused(refusal); };
  options.AdmitPairCarrier = boundHubAdmission(std::move(p->admission), p->config.Forwarding, pairs);
  Service service;
  auto served = service.Serve(ctx, p->config, options);
  // Both calls run whether serving ended well or failed, since the result is only held in served.
  // Stop lets the queued admission records be written before the command returns.
  refusals->Flush();
  pairs->Stop();
  return served;
}

}  // namespace korvane::app::hub
