#include "internal/app/hub/serve.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/commands.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/hub/engine.hpp"
#include "internal/base/text.hpp"

namespace korvane::app::hub {

namespace {

// Why the carriers of a pair are refused, written at most once a minute per
// pair: an edge kept out by its pair record dials again every few seconds,
// and the operator must learn why from the service's log.
class pairRefusalLog {
 public:
  pairRefusalLog(cli::Writer* out, std::string pairsRoot) : out_(out), pairsRoot_(std::move(pairsRoot)) {}

  void Refused(std::string_view pairID, const base::Error& why) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Pair IDs come from the edges' hellos: the table stays bounded.
    if (last_.size() >= kMaxTracked) std::erase_if(last_, [&](const auto& e) { return now - e.second >= kEvery; });
    auto it = last_.find(pairID);
    if (it != last_.end() && now - it->second < kEvery) return;
    if (it == last_.end() && last_.size() >= kMaxTracked) return;
    last_.insert_or_assign(std::string(pairID), now);
    (void)out_->Write(fmt::format("Warning: a carrier of pair {} was refused: {}: {}\n", base::Quote(pairID),
                                  why.Message(), wayOut(pairID, why)));
  }

 private:
  static constexpr std::chrono::minutes kEvery{1};
  static constexpr std::size_t kMaxTracked = 1024;

  std::string wayOut(std::string_view pairID, const base::Error& why) const {
    struct stat st {};
    const std::string dir = pairsRoot_ + "/" + std::string(pairID);
    if (common::ValidStoredPairID(pairID) && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      return fmt::format("this hub has no such pair (removed, or made on another hub): pair the edge again ({})",
                         common::kPairAgainSteps);
    }
    if (base::Is(why, common::ErrEdgeKeyNotRecorded)) {
      return fmt::format("the edge no longer holds the key it paired with: pair it again ({})", common::kPairAgainSteps);
    }
    return common::damagedPairWayOut();
  }

  cli::Writer* const out_;
  const std::string pairsRoot_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

asio::awaitable<base::Result<admittedPair>> admitWith(std::shared_ptr<const common::HubAdmission> admission,
                                                      std::shared_ptr<common::pairMapsJudge> maps, base::Context ctx,
                                                      transport::Carrier& carrier) {
  auto pair = co_await admission->AdmitPair(std::move(ctx), &carrier);
  if (!pair) co_return base::Fail(pair.error());
  co_return admittedPair{.PairID = pair->Record.PairID, .Maps = maps->For(*pair).Maps};
}

}  // namespace

AdmitPairCarrierFunc boundHubAdmission(common::HubAdmission admission, const config::ForwardingConfig& forwarding) {
  auto shared = std::make_shared<const common::HubAdmission>(std::move(admission));
  auto maps = std::make_shared<common::pairMapsJudge>(forwarding);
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
  auto refusals = std::make_shared<pairRefusalLog>(io.Normalize().Err, p->admission.PairsRoot);
  p->admission.PairRefused = [refusals](std::string_view pairID, const base::Error& why) {
    refusals->Refused(pairID, why);
  };
  options.AdmitPairCarrier = boundHubAdmission(std::move(p->admission), p->config.Forwarding);
  Service service;
  return service.Serve(ctx, p->config, options);
}

}  // namespace korvane::app::hub
