#include "internal/app/hub/serve.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <mutex>
#include <set>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/commands.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/doctor.hpp"
#include "internal/app/hub/engine.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::hub {

namespace {

asio::awaitable<base::Result<std::string>> admitWith(std::shared_ptr<const common::HubAdmission> admission, base::Context ctx,
                                              transport::Carrier& carrier) {
  co_return co_await admission->AdmitPair(std::move(ctx), &carrier);
}

// The judged maps of each policy hash seen so far; none for a hash that
// matched no subset of the configured maps.
class pairMapScopes {
 public:
  pairMapScopes(config::ForwardingConfig forwarding, std::string pairsRoot, std::string hubKeyHash)
      : forwarding_(std::move(forwarding)), pairsRoot_(std::move(pairsRoot)), hubKeyHash_(std::move(hubKeyHash)) {
    std::set<std::string> hashes;
    for (const auto& p : common::listStoredPairs(pairsRoot_, hubKeyHash_)) hashes.insert(p.Record.ForwardingPolicyHash);
    judge(hashes);
  }

  std::shared_ptr<const forwarder::MapIDSet> ForPair(const std::string& pairID) {
    // Admission has just read the same record. Should it have gone since
    // (the operator shutting the edge out), the pair's maps are not known.
    auto record = common::readStoredPairUnder(pairsRoot_, pairID, hubKeyHash_);
    if (!record) return nullptr;
    const std::string& hash = record->ForwardingPolicyHash;
    {
      std::lock_guard lock(mu_);
      if (auto it = judged_.find(hash); it != judged_.end()) return it->second;
    }
    judge({hash});
    std::lock_guard lock(mu_);
    return judged_[hash];
  }

 private:
  // Outside the lock: the subset search of a hash that matches nothing
  // takes a moment, and admissions of known pairs need not wait for it.
  void judge(const std::set<std::string>& hashes) {
    auto found = signedMapSets(forwarding_, hashes);
    std::lock_guard lock(mu_);
    for (const auto& h : hashes) {
      auto it = found.find(h);
      judged_.emplace(h, it == found.end() ? nullptr : std::make_shared<const forwarder::MapIDSet>(std::move(it->second)));
    }
  }

  const config::ForwardingConfig forwarding_;
  const std::string pairsRoot_, hubKeyHash_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const forwarder::MapIDSet>> judged_;
};

}  // namespace

PairMapsFunc pairMapsFor(const config::ForwardingConfig& forwarding, std::string pairsRoot, std::string hubKeyHash) {
  if (forwarding.Mode != pairing::kPolicyModeExplicit) return nullptr;
  auto scopes = std::make_shared<pairMapScopes>(forwarding, std::move(pairsRoot), std::move(hubKeyHash));
  return [scopes](const std::string& pairID) { return scopes->ForPair(pairID); };
}

AdmitPairCarrierFunc boundHubAdmission(common::HubAdmission admission) {
  auto shared = std::make_shared<const common::HubAdmission>(std::move(admission));
  return [shared](base::Context ctx, transport::Carrier& carrier) { return admitWith(shared, std::move(ctx), carrier); };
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

base::Result<void> runServe(const base::Context& ctx, const cli::Command& cmd) {
  auto p = preflightServe(cmd);
  if (!p) return base::Fail(p.error());
  ServeOptions options;
  options.EndpointName = cmd.Endpoint;
  options.Transport = cmd.Transport;
  options.PairMaps = pairMapsFor(p->config.Forwarding, p->admission.PairsRoot, p->admission.HubKeyHash);
  options.AdmitPairCarrier = boundHubAdmission(std::move(p->admission));
  Service service;
  return service.Serve(ctx, p->config, options);
}

}  // namespace korvane::app::hub
