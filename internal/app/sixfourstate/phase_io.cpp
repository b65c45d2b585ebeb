/*
 * Turns the outcome of a phase into what the operator sees: an output file created once, then a
 * JSON object or plain text on the writer. Tokens arrive at writeTokenResult either freshly signed
 * and already made durable in the store, or loaded from the store for a rerun. Claims, and a pair
 * context that has an output file, go through writeClaimsResultOf instead. Where there is an
 * output file it is settled before anything is printed, so a printed result means the file holds
 * those bytes.
 */
#include "internal/app/sixfourstate/phase_io.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/sixfour/pair_context.hpp"

namespace korvane::app::sixfourstate {

namespace {

// Writes the output file once; a rerun that finds exactly these bytes there
// has nothing left to do.
base::Result<void> writeOneShot(std::string_view path, std::string_view bytes, const std::string& failurePrefix) {
  // Any failure to create the file, not only an existing one, leads to the comparison below. If
  // that does not match, the error of the create is reported and the one of the read is dropped.
  auto written = common::WritePrivateExclusive(path, bytes);
  if (written) return {};
  auto existing = common::ReadPrivateOwnedBounded(path, kMaxPhaseInputBytes);
  if (existing && *existing == bytes) return {};
  return base::Fail(base::WrapPrefix(failurePrefix, written.error()));
}

}  // namespace

base::Result<std::string> readPhaseInput(std::string_view path) {
  return common::ReadPrivateOwnedBounded(path, kMaxPhaseInputBytes);
}

base::Result<void> writeTokenResult(cli::Writer& out, std::string_view app, std::string_view kind,
                                    const cli::Command& cmd, std::string_view token, std::string_view tokenHash,
                                    std::string_view claimsHash) {
  if (auto w = writeOneShot(cmd.OutputFile, token, fmt::format("{}: persist exact 6to4 {} token", app, kind)); !w) {
    return w;
  }
  if (cmd.JSON) {
    return cli::WriteJSON(out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("claims_sha256").String(claimsHash);
      w.Key("kind").String(kind);
      w.Key("out_file").String(cmd.OutputFile);
      w.Key("token_sha256").String(tokenHash);
      w.EndObject();
    });
  }
  return out.Write(fmt::format("6to4 {} token stored privately: {}\nSHA-256: {}\n", kind, cmd.OutputFile, tokenHash));
}

// LoadedPhase brings the token and its hash but not the hash of the claims, so only that one is
// computed here. Nothing is signed or stored again.
base::Result<void> writeDurableTokenResult(cli::Writer& out, std::string_view app, std::string_view kind,
                                           const cli::Command& cmd, const LoadedPhase& durable,
                                           sixfour::ClaimsView claims) {
  auto claimsHash = claims.CanonicalHash();
  if (!claimsHash) return base::Fail(claimsHash.error());
  return writeTokenResult(out, app, kind, cmd, durable.Token, durable.Hash, *claimsHash);
}

base::Result<void> signPersistAndWriteToken(const base::Context& ctx, cli::Writer& out, std::string_view app,
                                            std::string_view kind, const cli::Command& cmd,
                                            const identity::NodeIdentity& node, std::string_view domain,
                                            const Store& store, std::string_view txid, std::string_view tokenKind,
                                            sixfour::ClaimsView claims, sixfour::Time now) {
  auto signedToken = sixfour::SignWithHash(&node, domain, claims, now);
  if (!signedToken) return base::Fail(signedToken.error());
  // The store comes before the output file. If the file cannot be written, the token is already
  // durable and a rerun can issue the same bytes through writeDurableTokenResult instead of
  // signing new ones.
  auto claimsHash = store.PersistPhase(ctx, txid, tokenKind, signedToken->Token, claims);
  if (!claimsHash) return base::Fail(claimsHash.error());
  return writeTokenResult(out, app, kind, cmd, signedToken->Token, signedToken->Hash, *claimsHash);
}

base::Result<void> writeClaimsResultOf(cli::Writer& out, std::string_view app, std::string_view kind,
                                       const cli::Command& cmd, const sixfour::JsonWrite& claims) {
  auto bytes = sixfour::CanonicalOf(claims);
  if (!bytes) return base::Fail(bytes.error());
  if (auto w = writeOneShot(cmd.OutputFile, *bytes, fmt::format("{}: persist verified 6to4 {} claims", app, kind)); !w) {
    return w;
  }
  if (cmd.JSON) {
    // Only the JSON form shows the hash, so the text form skips it. The file is already written
    // here, and an error from this step leaves it in place.
    auto hash = sixfour::CanonicalHashOf(claims);
    if (!hash) return base::Fail(hash.error());
    return cli::WriteJSON(out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("claims_sha256").String(*hash);
      w.Key("kind").String(kind);
      w.Key("out_file").String(cmd.OutputFile);
      // A constant, since no check of the claims happens in this function: the caller must have
      // done it before the call.
      w.Key("verified").Bool(true);
      w.EndObject();
    });
  }
  return out.Write(fmt::format("Verified 6to4 {} claims stored privately: {}\n", kind, cmd.OutputFile));
}

base::Result<void> writeContextResult(cli::Writer& out, std::string_view app, const cli::Command& cmd,
                                      std::string_view role, const sixfour::PairBinding& binding,
                                      const pairing::ForwardingPolicy& policy, std::string_view publicIPv4) {
  // The hash is computed from the same binding that is stored in the context, so the two fields
  // agree.
  auto bindingHash = binding.Hash();
  if (!bindingHash) return base::Fail(bindingHash.error());
  sixfour::Context context;
  context.V = 1;
  context.Role = std::string(role);
  context.Binding = binding;
  context.PairBindingSHA256 = *bindingHash;
  context.ForwardingPolicy = policy;
  context.PublicIPv4 = std::string(publicIPv4);
  if (!cmd.OutputFile.empty()) return writeClaimsResult(out, app, "context", cmd, context);
  return cli::WriteJSON(out, [&](base::JsonWriter& w) { context.WriteJSON(w); });
}

base::Result<void> refuseUnreadFiles(const cli::Command& cmd, std::initializer_list<std::string_view> reads) {
  // Pairs each option name with a pointer to its field in `cmd`. A new file option has to be added
  // here, or giving it to a phase that ignores it goes unreported.
  const std::array<std::pair<std::string_view, const std::string*>, 7> files = {{
      {"claims-file", &cmd.ClaimsFile},
      {"token-file", &cmd.TokenFile},
      {"prepare-file", &cmd.PrepareFile},
      {"prepared-file", &cmd.PreparedFile},
      {"decision-file", &cmd.DecisionFile},
      {"final-receipt-file", &cmd.FinalReceiptFile},
      {"out-file", &cmd.OutputFile},
  }};
  // Cuts the first eight characters, so "sixfour-context" becomes "context". The prefix itself is
  // not compared, and a name shorter than eight characters makes substr throw std::out_of_range.
  const std::string_view phase = std::string_view(cmd.Name).substr(std::string_view("sixfour-").size());
  for (const auto& [name, value] : files) {
    // An empty value counts as an option not given. With several unread options, the first in
    // table order is the one named in the error.
    if (value->empty()) continue;
    bool read = false;
    for (auto r : reads) read = read || r == name;
    if (!read) return base::Fail(cli::UsageError(fmt::format("six-to-four {} does not read --{}", phase, name)));
  }
  return {};
}

base::Result<void> requireGivenMatches(std::string_view app, std::string_view option, std::string_view given,
                                       std::string_view what, std::string_view actual) {
  // An option left out passes. Otherwise the comparison is byte for byte, so "AB" does not match
  // "ab".
  if (given.empty() || given == actual) return {};
  return base::Fail(base::Errorf("{}: 6to4 --{} {} does not match {} {}", app, option, given, what, actual));
}

}  // namespace korvane::app::sixfourstate
