#include "internal/app/hub/pair_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/catalog.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/carrier_material.hpp"
#include "internal/app/hub/pair_store.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/pairing/token_store.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

namespace {

using base::Fail;
using Clock = std::chrono::system_clock;

// An interrupt between steps ends the command with the context's error.
base::Result<void> stillWanted(const base::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// 16 random bytes in unpadded URL-safe Base64: 22 characters of the pair-ID set.
base::Result<std::string> newPairID() {
  auto raw = base::RandomBytes(16);
  if (!raw) return Fail(raw.error());
  return base::EncodeBase64URL(*raw);
}

}  // namespace

std::string pairingTokenStoreRoot(std::string_view stateDir) {
  return transactionlock::CleanPath(std::string(stateDir) + "/" + std::string(kPairingTokensDirName));
}

namespace {

// What a place that cannot take the bundle is told, after the write's own
// reason: the way out, naming the file and its directory.
std::string bundlePlaceRemedy(std::string_view outputFile) {
  const std::string path = transactionlock::CleanPath(outputFile);
  return fmt::format("pair create writes the bundle, a secret, only as a new file in a real directory of yours that "
                     "no one else may enter, and {} is no such place: give --out-file such a path (for example "
                     "/root/pair.kvp), or make {} such a directory",
                     path, transactionlock::ParentPath(path));
}

// The write's own checks, made before anything is made for the bundle.
base::Result<void> checkBundleOutput(std::string_view outputFile) {
  auto ok = common::CheckPrivateExclusive(outputFile);
  if (ok) return {};
  return Fail(base::Wrapf(ok.error(), "hub app: write pair bundle: {}: {}; nothing was created", ok.error(),
                          bundlePlaceRemedy(outputFile)));
}

// The bundle file: the encoded bundle and a newline, created exclusively.
base::Result<void> writeBundleFile(const cli::Command& cmd, const pairing::CreatedBundle& bundle) {
  std::string text = bundle.Encoded + "\n";
  auto written = common::WritePrivateExclusive(cmd.OutputFile, text);
  base::Wipe(text);
  if (!written) return Fail(base::WrapPrefix("hub app: write pair bundle", written.error()));
  return {};
}

base::Result<void> printPairCreated(const cli::IO& io, const cli::Command& cmd, const pairing::CreatedBundle& bundle) {
  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("expires_at").String(base::FormatRFC3339(Clock::time_point(std::chrono::seconds(bundle.Claims.ExpiresAt))));
      w.Key("token_file").String(cmd.OutputFile);
      w.Key("token_id").String(bundle.Claims.TokenID);
      w.EndObject();
    });
  }
  (void)io.Err->Write(common::CatalogText("pair_created", cmd.Lang) + "\n");
  return io.Out->Write(cmd.OutputFile + "\n");
}

bool pathAbsent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// What one pair create has made so far, taken back when it fails: a bundle
// that was never written leaves no token that could be redeemed, and no
// credentials that only it made. What existed before stays.
class createdByThisRun {
 public:
  std::vector<std::string>& Files() { return files_; }
  void Token(const pairing::Store& store, std::string id) {
    store_ = &store;
    token_ = std::move(id);
  }

  // Takes everything back and returns `failure`, followed by `takenBack`
  // (when given) once all of it is taken back, or by what could not be.
  base::Error Abandon(base::Error failure, std::string_view takenBack = {}) {
    std::vector<std::string> left;
    if (store_ != nullptr) {
      // The command's own interrupt must not cut the withdrawal short.
      auto [ctx, release] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      if (auto revoked = store_->Revoke(ctx, token_); !revoked) {
        left.push_back(fmt::format("its token {} stays registered until it expires ({}; korvane-hub pair revoke "
                                   "--token-id {} withdraws it)",
                                   token_, revoked.error().Message(), token_));
      }
      release();
    }
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (::unlink(it->c_str()) != 0 && errno != ENOENT) {
        left.push_back(fmt::format("{} stays ({})", *it, std::strerror(errno)));
      }
    }
    if (left.empty()) {
      if (takenBack.empty()) return failure;
      return base::Wrapf(failure, "{}; {}", failure, takenBack);
    }
    return base::Wrapf(failure, "{}; of what this pair create made, {}", failure, fmt::join(left, "; "));
  }

 private:
  std::vector<std::string> files_;
  const pairing::Store* store_ = nullptr;
  std::string token_;
};

}  // namespace

base::Result<void> runPairCreate(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  if (auto ok = checkBundleOutput(cmd.OutputFile); !ok) return ok;

  createdByThisRun made;
  const std::string keyFile = cfg.Node.NodeKeyFile;
  const bool keyAbsent = pathAbsent(keyFile);
  auto node = common::LoadOrCreateIdentity(keyFile);
  if (!node) return Fail(node.error());
  if (keyAbsent) made.Files().insert(made.Files().end(), {keyFile, keyFile + ".pub"});
  if (auto live = stillWanted(ctx); !live) return Fail(made.Abandon(live.error()));
  const auto now = Clock::now();

  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return Fail(made.Abandon(base::WrapPrefix("hub app: pair forwarding policy", policy.error())));
  auto features = pairing::ForwardingPolicyFeatures(*policy);
  if (!features) return Fail(made.Abandon(features.error()));

  auto caDER = ensureHubCarrierMaterial(*node, cmd.Endpoint, now, cfg, &made.Files());
  if (!caDER) return Fail(made.Abandon(caDER.error()));
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint) return Fail(made.Abandon(endpoint.error()));
  auto bundle = pairing::CreateBundleWithCarrierServerName(&*node, cmd.Endpoint, endpoint->ServerName, *features,
                                                           cmd.TTL, *policy, *caDER, now);
  if (!bundle) return Fail(made.Abandon(bundle.error()));
  struct wipe {
    pairing::CreatedBundle& b;
    ~wipe() {
      b.Claims.WipeSecret();
      base::Wipe(b.Encoded);
    }
  } wiping{*bundle};
  if (auto live = stillWanted(ctx); !live) return Fail(made.Abandon(live.error()));

  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(cfg.Node.StateDir));
  if (!store) return Fail(made.Abandon(store.error()));
  if (auto registered = store->Register(now, bundle->Claims); !registered) {
    return Fail(made.Abandon(registered.error()));
  }
  made.Token(*store, bundle->Claims.TokenID);
  if (auto live = stillWanted(ctx); !live) return Fail(made.Abandon(live.error()));
  if (auto written = writeBundleFile(cmd, *bundle); !written) {
    return Fail(
        made.Abandon(base::Wrapf(written.error(), "{}: {}", written.error(), bundlePlaceRemedy(cmd.OutputFile)),
                     "nothing was created"));
  }
  // From here the bundle exists, and its token is what it is for.
  return printPairCreated(io, cmd, *bundle);
}

base::Result<void> writePairCreateResult(const cli::IO& io, const cli::Command& cmd,
                                         const pairing::CreatedBundle& bundle) {
  if (auto written = writeBundleFile(cmd, bundle); !written) return written;
  return printPairCreated(io, cmd, bundle);
}

base::Result<void> runPairRevoke(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(loaded->Config.Node.StateDir));
  if (!store) return Fail(store.error());
  if (auto live = stillWanted(ctx); !live) return live;
  if (auto revoked = store->Revoke(ctx, cmd.TokenID); !revoked) return revoked;
  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("revoked").Bool(true);
      w.Key("token_id").String(cmd.TokenID);
      w.EndObject();
    });
  }
  return io.Out->Write("Pair token revoked.\n");
}

pairing::IssueFunc pairIssueStep(identity::NodeIdentity node, std::string pairsRoot) {
  return [node = std::move(node), pairsRoot = std::move(pairsRoot)](
             const base::Context&, const pairing::Record& record,
             const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
    const std::string hubKeyHash = node.PublicHash();
    if (record.HubKeyHash != hubKeyHash) return Fail(base::Error("hub app: pair record key binding is invalid"));
    const std::string edgeKeyHash = identity::PublicKeyHash(edgeKey);
    auto pairID = newPairID();
    if (!pairID) return Fail(pairID.error());
    const auto now = Clock::now();
    auto edgeDER = issueEdgeCarrierCertificate(node, edgeKey, *pairID, now, record);
    if (!edgeDER) return Fail(edgeDER.error());

    common::storedPairMetadata stored{.PairID = *pairID,
                                      .HubKeyHash = hubKeyHash,
                                      .EdgeKeyHash = edgeKeyHash,
                                      .Features = record.Features,
                                      .IranEndpoint = record.IranEndpoint,
                                      .CarrierServerName = record.CarrierServerName,
                                      .HubCarrierCertificateHash = record.HubCarrierCertificateHash,
                                      .ForwardingPolicyHash = record.ForwardingPolicyHash};
    if (auto written = writeHubPairDirectory(pairsRoot, *pairID, stored); !written) return Fail(written.error());

    return pairing::ExchangeResult{.PairID = *pairID,
                                   .EdgeCarrierCertificate = base::EncodeBase64URL(*edgeDER),
                                   .HubCarrierCertificateHash = record.HubCarrierCertificateHash,
                                   .ForwardingPolicyHash = record.ForwardingPolicyHash,
                                   .HubKeyHash = hubKeyHash,
                                   .EdgeKeyHash = edgeKeyHash,
                                   .Features = record.Features};
  };
}

base::Result<void> runPairListen(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  auto node = common::LoadOrCreateIdentity(cfg.Node.NodeKeyFile);
  if (!node) return Fail(base::WrapPrefix("hub app: load node identity", node.error()));
  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(cfg.Node.StateDir));
  if (!store) return Fail(store.error());
  (void)store->Cleanup(Clock::now());

  const std::string lifetime = base::FormatDuration(cmd.Timeout);
  pairing::ExchangeServer server;
  server.Store = &*store;
  server.HubIdentity = &*node;
  server.MaxConcurrent = static_cast<int>(std::min<std::int64_t>(cfg.Transport.SessionPool, kMaxPairListenConcurrency));
  server.Timeout = std::min<std::chrono::nanoseconds>(cmd.Timeout, kMaxPairExchangeTimeout);
  server.AllowedTokenID = cmd.TokenID;
  server.StopAfterSuccess = true;
  server.RequireSuccess = false;
  server.Ready = [&](const std::string& bound) -> base::Result<void> {
    if (cmd.JSON) {
      return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
        w.BeginObject();
        w.Key("address").String(bound);
        w.Key("expires_in").String(lifetime);
        w.Key("listening").Bool(true);
        w.EndObject();
      });
    }
    return io.Out->Write(fmt::format("Temporary authenticated pair listener: {} (maximum {})\n", bound, lifetime));
  };
  server.Issue = pairIssueStep(*node, common::HubPairsRoot(cfg.Node.StateDir));

  auto lock = acquirePairStateLock(cfg.Node.StateDir);
  if (!lock) {
    if (base::Is(lock.error(), transactionlock::ErrTransactionActive)) {
      return Fail(base::WrapPrefix("hub app: pair state is being changed", lock.error()));
    }
    return Fail(base::WrapPrefix("hub app: acquire pair-state transaction lock", lock.error()));
  }
  auto [listenCtx, release] = base::WithTimeout(ctx, cmd.Timeout);
  auto served = server.ListenAndServe(listenCtx, cmd.ListenAddress);
  release();
  return served;
}

}  // namespace korvane::app::hub
