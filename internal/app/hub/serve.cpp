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

namespace korvane::app::hub {

namespace {

asio::awaitable<base::Result<admittedPair>> admitWith(std::shared_ptr<const common::HubAdmission> admission,
                                                      std::shared_ptr<common::pairPolicyJudge> maps, base::Context ctx,
                                                      transport::Carrier& carrier) {
  auto pair = co_await admission->AdmitPair(std::move(ctx), &carrier);
  if (!pair) co_return base::Fail(pair.error());
  co_return admittedPair{.PairID = pair->Record.PairID, .Maps = maps->For(*pair).Maps};
}

}  // namespace

AdmitPairCarrierFunc boundHubAdmission(common::HubAdmission admission, const config::ForwardingConfig& forwarding) {
  auto shared = std::make_shared<const common::HubAdmission>(std::move(admission));
  auto maps = std::make_shared<common::pairPolicyJudge>(forwarding);
  return [shared, maps](base::Context ctx, transport::Carrier& carrier) {
    return admitWith(shared, maps, std::move(ctx), carrier);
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
  p.config = std::move(loaded->Config);
  p.admission.PairsRoot = common::HubPairsRoot(p.config.Node.StateDir);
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
  auto refusals = std::make_shared<refusalLog>(io.Normalize().Err);
  p->admission.PairRefused = [refusals](const common::carrierRefusal& refusal) { refusals->Refused(refusal); };
  options.AdmitPairCarrier = boundHubAdmission(std::move(p->admission), p->config.Forwarding);
  Service service;
  auto served = service.Serve(ctx, p->config, options);
  refusals->Flush();
  return served;
}

}  // namespace korvane::app::hub
