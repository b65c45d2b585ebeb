#include "internal/app/hub/pair_commands.hpp"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/catalog.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_ledger.hpp"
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

// The home directory of the effective user, as the user database has it;
// empty when there is none that is a real directory of that user.
std::string ownHome() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  const std::string home = transactionlock::CleanPath(found->pw_dir);
  struct stat st {};
  if (!home.starts_with('/') || home == "/" || ::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return {};
  }
  return home;
}

// Another place for the bundle, never the directory just refused: a private
// directory of the user's own, named, or a new one to make.
std::string elsewhereThan(const std::string& refusedDir) {
  const std::string lead = "give --out-file a file in a private directory of yours";
  const std::string home = ownHome();
  if (home.empty()) return lead;
  struct stat st {};
  if (::lstat(home.c_str(), &st) == 0 && (st.st_mode & 077) == 0) {
    return home == refusedDir ? lead : fmt::format("{} (for example {}/pair.kvp)", lead, home);
  }
  const std::string made = home + "/korvane-pairing";
  if (made == refusedDir) return lead;
  return fmt::format("{} (make one with mkdir -m 700 {} and use {}/pair.kvp)", lead, made, made);
}

// Whether closing `dir` is the user's own business: a directory of the
// user's inside the user's home. Any other directory that exists may be
// relied on by others as it is (a web server's files, a shared mount, a
// system directory), whoever owns it, so no way out asks to close it.
bool ownDirectoryInHome(const std::string& dir, const struct stat& st) {
  const std::string home = ownHome();
  return !home.empty() && st.st_uid == ::geteuid() && dir.starts_with(home + "/");
}

// What an --out-file that cannot take the bundle is told, after the write's
// own reason: the way out that fits what is there, and that is safe to
// follow as written. The bundle is a secret, so it goes only into a new file
// in a real directory of the user's own that no one else may enter. Only a
// directory of the user's inside the user's home is ever to be closed for
// it; for any other the way out is another place.
std::string bundleFileRemedy(std::string_view outputFile) {
  const std::string path = transactionlock::CleanPath(outputFile);
  const std::string dir = transactionlock::ParentPath(path);
  const std::string elsewhere = elsewhereThan(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && path != "/") {
    if (S_ISDIR(st.st_mode)) {
      return fmt::format("{} is a directory: give --out-file a new file inside it, such as {}/pair.kvp", path, path);
    }
    if (st.st_uid != ::geteuid()) return fmt::format("{} exists already: give --out-file another name", path);
    return fmt::format("{} exists already: remove it, or give --out-file another name", path);
  }
  char real[PATH_MAX];
  if (path == "/" || ::lstat(dir.c_str(), &st) != 0) {
    if (path != "/" && errno == ENOENT) {
      return fmt::format("{} does not exist: make it with mkdir -m 700 {}, or {}", dir, dir, elsewhere);
    }
  } else if (::realpath(dir.c_str(), real) == nullptr || dir != real) {
    return fmt::format("{} is reached through a symbolic link: give --out-file the real path", dir);
  } else if (st.st_uid != ::geteuid()) {
    return fmt::format("{} is not the directory of the user running pair create: {}", dir, elsewhere);
  } else if ((st.st_mode & (S_ISVTX | S_IWOTH)) != 0) {
    return fmt::format("{} is a shared directory that others may write in, and must stay so: {}", dir, elsewhere);
  } else if ((st.st_mode & 077) != 0) {
    if (!ownDirectoryInHome(dir, st)) {
      return fmt::format("{} is open to others, who may rely on it as it is: {}", dir, elsewhere);
    }
    return fmt::format("{} is open to others: make it private with chmod 700 {}, or {}", dir, dir, elsewhere);
  }
  return elsewhere;
}

// A pairing whose pair could be given no place would end in the issue step,
// with the edge's token spent and no pair made: refused before anything is
// made or spent, as the doctor's pair_sequence judges it.
base::Result<void> refuseWithoutPlace(std::string_view stateDir, std::string_view nothingDone) {
  if (auto why = common::pairPlaceRefusal(stateDir)) return Fail(base::Errorf("hub app: {}; {}", *why, nothingDone));
  return {};
}

// The write's own checks, made before anything is made for the bundle.
base::Result<void> checkBundleOutput(std::string_view outputFile) {
  auto ok = common::CheckPrivateExclusive(outputFile);
  if (ok) return {};
  return Fail(base::Wrapf(ok.error(), "hub app: write pair bundle: {}: {}; nothing was created", ok.error(),
                          bundleFileRemedy(outputFile)));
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

// The token a failed pair create registered, withdrawn again: it was made
// for a bundle that never came to be. The node key and the carrier files
// are the node's, shared by every pair create and serve, and stay.
base::Error withdrawToken(const pairing::Store& store, const std::string& tokenID, base::Error failure,
                          std::string_view takenBack) {
  // The command's own interrupt must not cut the withdrawal short.
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto revoked = store.Revoke(ctx, tokenID);
  release();
  if (revoked) return base::Wrapf(failure, "{}; {}", failure, takenBack);
  return base::Wrapf(failure,
                     "{}; its token {} stays registered until it expires ({}; korvane-hub pair revoke --token-id {} "
                     "withdraws it)",
                     failure, tokenID, revoked.error().Message(), tokenID);
}

}  // namespace

base::Result<void> runPairCreate(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  if (auto refused = refuseWithoutPlace(cfg.Node.StateDir, "nothing was created"); !refused) return refused;
  if (auto ok = checkBundleOutput(cmd.OutputFile); !ok) return ok;
  if (auto live = stillWanted(ctx); !live) return live;

  auto node = common::LoadOrCreateIdentity(cfg.Node.NodeKeyFile);
  if (!node) return Fail(node.error());
  if (auto live = stillWanted(ctx); !live) return live;
  const auto now = Clock::now();

  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return Fail(base::WrapPrefix("hub app: pair forwarding policy", policy.error()));
  auto features = pairing::ForwardingPolicyFeatures(*policy);
  if (!features) return Fail(features.error());

  auto caDER = ensureHubCarrierMaterial(*node, cmd.Endpoint, now, cfg);
  if (!caDER) return Fail(caDER.error());
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint) return Fail(endpoint.error());
  auto bundle = pairing::CreateBundleWithCarrierServerName(&*node, cmd.Endpoint, endpoint->ServerName, *features,
                                                           cmd.TTL, *policy, *caDER, now);
  if (!bundle) return Fail(bundle.error());
  struct wipe {
    pairing::CreatedBundle& b;
    ~wipe() {
      b.Claims.WipeSecret();
      base::Wipe(b.Encoded);
    }
  } wiping{*bundle};
  if (auto live = stillWanted(ctx); !live) return live;

  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(cfg.Node.StateDir));
  if (!store) return Fail(store.error());
  // Tokens of runs that were killed before their bundle was written expire
  // unseen; their records go once they have.
  (void)store->Cleanup(now);
  if (auto registered = store->Register(now, bundle->Claims); !registered) return Fail(registered.error());
  const std::string& tokenID = bundle->Claims.TokenID;
  if (auto live = stillWanted(ctx); !live) return Fail(withdrawToken(*store, tokenID, live.error(), "its token was withdrawn"));
  if (auto written = writeBundleFile(cmd, *bundle); !written) {
    return Fail(withdrawToken(*store, tokenID,
                              base::Wrapf(written.error(), "{}: {}", written.error(), bundleFileRemedy(cmd.OutputFile)),
                              "its token was withdrawn; the node key and carrier files stay for the next pair create"));
  }
  // From here the bundle exists, and its token is what it is for.
  return printPairCreated(io, cmd, *bundle);
}

base::Result<void> writePairCreateResult(const cli::IO& io, const cli::Command& cmd,
                                         const pairing::CreatedBundle& bundle) {
  if (auto written = writeBundleFile(cmd, bundle); !written) return written;
  return printPairCreated(io, cmd, bundle);
}

namespace {

// When the note says the token was spent: a time as RFC 3339 only where it is
// one this clock can hold, else the value as the note has it.
std::string spentWhen(std::int64_t spentAt) {
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (spentAt == 0) return "";
  if (spentAt > 0 && spentAt <= kLast) {
    return " at " + base::FormatRFC3339(Clock::time_point(std::chrono::seconds(spentAt)));
  }
  return fmt::format(" (its note gives spent_at {}, which is no time)", spentAt);
}

// What pair revoke says of a spent token whose note cannot be read: that it
// was spent, and that which pair was made with it is not known here.
std::string unreadableNoteText(std::string_view stateDir, std::string_view tokenID, const std::string& note,
                               const std::string& problem) {
  return fmt::format("Pair token {} was not revoked: it was spent, but its note {} cannot be read ({}), so which "
                     "pair was made with it is not known here. To shut a pair's edge out, remove that pair's "
                     "directory under {} and restart the hub's serve.\n",
                     tokenID, note, problem, common::HubPairsRoot(stateDir));
}

// What pair revoke says of a token that a join (or a recovery) spent before
// it: nothing was revoked, and what was made with it, with the way out.
std::string spentTokenText(std::string_view stateDir, std::string_view tokenID, const pairing::SpentToken& spent) {
  if (!spent.NoteProblem.empty()) return unreadableNoteText(stateDir, tokenID, spent.Note, spent.NoteProblem);
  if (!spent.PairID.empty() && !common::ValidStoredPairID(spent.PairID)) {
    return unreadableNoteText(stateDir, tokenID, spent.Note, "the pair it names is no pair ID");
  }
  const std::string when = spentWhen(spent.SpentAt);
  const std::string pairs = common::HubPairsRoot(stateDir);
  const bool named = !spent.PairID.empty();
  const std::string dir = named ? pairs + "/" + spent.PairID : "";
  struct stat st {};
  const bool there = named && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string shutOut = fmt::format(
      "To shut that pair's edge out, remove its directory (rm -r {}) and restart the hub's serve.", dir);
  if (spent.Purpose == pairing::kRecoverExistingPair) {
    if (!named) return fmt::format("Pair token {} was not revoked: a recovery spent it{}.\n", tokenID, when);
    if (!there) {
      return fmt::format("Pair token {} was not revoked: a recovery of pair {} spent it{}; {} does not exist any "
                         "more.\n",
                         tokenID, spent.PairID, when, dir);
    }
    return fmt::format("Pair token {} was not revoked: a recovery of pair {} spent it{}. {}\n", tokenID, spent.PairID,
                       when, shutOut);
  }
  if (!named) {
    return fmt::format("Pair token {} was not revoked: a join spent it{}, and no pair made with it is on record (when "
                       "pair listen could not make one, it said why on its standard error).\n",
                       tokenID, when);
  }
  if (!there) {
    return fmt::format("Pair token {} was not revoked: a join spent it{}, and pair {}, begun with it, is not in {}: "
                       "its making failed, or the pair was removed since.\n",
                       tokenID, when, spent.PairID, pairs);
  }
  return fmt::format("Pair token {} was not revoked: a join spent it{}, and pair {} was made with it. {}\n", tokenID,
                     when, spent.PairID, shutOut);
}

}  // namespace

base::Result<void> runPairRevoke(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  const std::string& stateDir = loaded->Config.Node.StateDir;
  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(stateDir));
  if (!store) return Fail(store.error());
  if (auto live = stillWanted(ctx); !live) return live;
  // What was there is decided under the token's lock, where no join is
  // halfway through spending it.
  auto revoked = store->Revoke(ctx, cmd.TokenID);
  if (!revoked) return Fail(revoked.error());
  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("revoked").Bool(true);
      w.Key("token_id").String(cmd.TokenID);
      w.EndObject();
    });
  }
  switch (revoked->Found) {
    case pairing::Revocation::Outcome::Removed:
      return io.Out->Write("Pair token revoked.\n");
    case pairing::Revocation::Outcome::Spent:
      return io.Out->Write(spentTokenText(stateDir, cmd.TokenID, revoked->Spent));
    case pairing::Revocation::Outcome::Absent:
      break;
  }
  // Revoking a token that is not there is no failure, but the operator who
  // mistyped the ID must not be told that the token they meant is gone.
  return io.Out->Write(fmt::format("No pair token {} is registered: nothing was revoked.\n", cmd.TokenID));
}

pairing::IssueFunc pairIssueStep(identity::NodeIdentity node, std::string stateDir) {
  return [node = std::move(node), stateDir = std::move(stateDir)](
             const base::Context&, const pairing::Record& record,
             const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
    const std::string hubKeyHash = node.PublicHash();
    if (record.HubKeyHash != hubKeyHash) return Fail(base::Error("hub app: pair record key binding is invalid"));
    const std::string edgeKeyHash = identity::PublicKeyHash(edgeKey);
    auto pairID = newPairID();
    if (!pairID) return Fail(pairID.error());
    // Named with the spent token before it is made: a revocation that comes
    // too late can then say which pair to remove, and a note that names none
    // means that none was made.
    auto store = pairing::Store::NewStore(pairingTokenStoreRoot(stateDir));
    if (!store) return Fail(base::WrapPrefix("hub app: name the new pair in the spent token's note", store.error()));
    if (auto noted = store->NoteSpentPair(record, *pairID, Clock::now()); !noted) {
      return Fail(base::WrapPrefix("hub app: name the new pair in the spent token's note", noted.error()));
    }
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
    // Its place in this hub's order, and the policy its edge will hold it
    // to, kept beside the record: which pair is an edge's newest, and which
    // maps it carries, are then known rather than worked out.
    // A refusal names the file that keeps the order and the way out.
    auto sequence = common::takePairSequence(stateDir, hubKeyHash);
    if (!sequence) return Fail(sequence.error());
    const common::pairLedger ledger{.PairID = *pairID, .Sequence = *sequence, .ForwardingPolicy = record.ForwardingPolicy};
    if (auto written = writeHubPairDirectory(common::HubPairsRoot(stateDir), *pairID, stored, ledger); !written) {
      return Fail(written.error());
    }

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
  if (auto refused = refuseWithoutPlace(cfg.Node.StateDir, "the listener was not started, so no token was spent");
      !refused) {
    return refused;
  }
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
  // The edge hears only "issuance_failed": why, and what to do, the
  // operator here reads at once.
  std::mutex errMu;
  server.Issue = [&, issue = pairIssueStep(*node, cfg.Node.StateDir)](
                     const base::Context& exchangeCtx, const pairing::Record& record,
                     const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
    auto issued = issue(exchangeCtx, record, edgeKey);
    if (!issued) {
      std::lock_guard hold(errMu);
      (void)io.Err->Write(fmt::format(
          "Error: an edge proved pair token {}, which is now spent, but no pair was made: {}. The edge was told "
          "issuance_failed. Mend what this names (korvane-hub doctor checks the hub's files), then make a new bundle "
          "with korvane-hub pair create and join with that one.\n",
          record.TokenID, issued.error()));
    }
    return issued;
  };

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
  if (!served && base::Is(served.error(), pairing::ErrListenAddressInUse)) {
    // Pairing listens on the carrier port the edges dial, which the hub's
    // serve holds while it runs.
    return Fail(base::Wrapf(served.error(),
                            "{}: {} is held by another program, most often the hub's serve: stop it (systemctl stop "
                            "korvane-hub, or Ctrl-C where korvane-hub serve runs by hand), run this command again, and "
                            "start serve once the edge has joined",
                            served.error(), cmd.ListenAddress));
  }
  return served;
}

}  // namespace korvane::app::hub
