// What the phase commands of both programs share around the phase store: the
// owned read of the files the operator carries, the one-shot output files
// with their printed results, and the check that every option given on the
// command line is one the phase reads and names what it works on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/sixfour/binding.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/token.hpp"

namespace korvane::app::sixfourstate {

// Largest phase input file (token, request, claims or receipt).
inline constexpr std::int64_t kMaxPhaseInputBytes = 65536;

// The owned read (mode exactly 0600, owned by the effective user, one hard
// link, unchanged while read) of a phase input.
base::Result<std::string> readPhaseInput(std::string_view path);

// The owned read, then the strict canonical decoding into `destination`.
template <sixfour::DecodableRecord T>
base::Result<void> readPhaseCanonical(std::string_view path, T* destination) {
  auto bytes = readPhaseInput(path);
  if (!bytes) return base::Fail(bytes.error());
  return sixfour::DecodeCanonical(*bytes, destination);
}

// `app` is the message prefix of the program ("hub app" or "edge app").
//
// The token result: `cmd.OutputFile` created exclusively with the token bytes
// (an existing file with exactly these bytes counts as written, anything else
// is "<app>: persist exact 6to4 <kind> token: %w"), then printed: with --json
// {"claims_sha256","kind","out_file","token_sha256"}, else two lines.
base::Result<void> writeTokenResult(cli::Writer& out, std::string_view app, std::string_view kind,
                                    const cli::Command& cmd, std::string_view token, std::string_view tokenHash,
                                    std::string_view claimsHash);

// The token result of a token that is already durable, re-issued as it is:
// its bytes, its hash and the hash of its claims.
base::Result<void> writeDurableTokenResult(cli::Writer& out, std::string_view app, std::string_view kind,
                                           const cli::Command& cmd, const LoadedPhase& durable,
                                           sixfour::ClaimsView claims);

// A rerun of a phase whose token is already durable: `rebuilt` (the request
// built again at the durable claims' own time) must be exactly the durable
// claims, else the error `conflict`; the durable token is then issued again.
template <sixfour::Record T>
base::Result<void> reissueDurableToken(cli::Writer& out, std::string_view app, std::string_view kind,
                                       const cli::Command& cmd, const LoadedPhase& durable, const T& durableClaims,
                                       const base::Result<T>& rebuilt, std::string_view conflict) {
  if (!rebuilt || !sixfour::SameCanonical(*rebuilt, durableClaims)) return base::Fail(base::Error(std::string(conflict)));
  return writeDurableTokenResult(out, app, kind, cmd, durable, durableClaims);
}

// The end of a phase that issues a token: `claims` signed by `node` for
// `domain` at `now`, made durable in `store` as `tokenKind` of `txid`, then
// written as the token result of `kind`.
base::Result<void> signPersistAndWriteToken(const base::Context& ctx, cli::Writer& out, std::string_view app,
                                            std::string_view kind, const cli::Command& cmd,
                                            const identity::NodeIdentity& node, std::string_view domain,
                                            const Store& store, std::string_view txid, std::string_view tokenKind,
                                            sixfour::ClaimsView claims, sixfour::Time now);

// The claims result: the canonical encoding written like a token ("<app>:
// persist verified 6to4 <kind> claims: %w"), then printed: with --json
// {"claims_sha256","kind","out_file","verified"}, else one line.
base::Result<void> writeClaimsResultOf(cli::Writer& out, std::string_view app, std::string_view kind,
                                       const cli::Command& cmd, const sixfour::JsonWrite& claims);
template <sixfour::Record T>
base::Result<void> writeClaimsResult(cli::Writer& out, std::string_view app, std::string_view kind,
                                     const cli::Command& cmd, const T& claims) {
  return writeClaimsResultOf(out, app, kind, cmd, [&claims](base::JsonWriter& w) { claims.WriteJSON(w); });
}

// The context phase's output: the pair context of this side (`role`
// "iran" or "foreign"), with --out-file as a claims result of kind
// "context", else one JSON line on `out` whatever --json says.
base::Result<void> writeContextResult(cli::Writer& out, std::string_view app, const cli::Command& cmd,
                                      std::string_view role, const sixfour::PairBinding& binding,
                                      const pairing::ForwardingPolicy& policy, std::string_view publicIPv4);

// Every file option given must be one of `reads` (option names without the
// dashes), else a usage error "six-to-four <phase> does not read --<option>":
// a file the phase would never open must not look as if it had been used.
base::Result<void> refuseUnreadFiles(const cli::Command& cmd, std::initializer_list<std::string_view> reads);

// Runs the phase of `phases` named `name` with `args`; `unknown` is the error
// for a name that is none of them.
template <typename Phase, std::size_t N, typename... Args>
base::Result<void> runNamedPhase(const std::array<std::pair<std::string_view, Phase>, N>& phases, std::string_view name,
                                 std::string_view unknown, const Args&... args) {
  for (const auto& [phaseName, phase] : phases) {
    if (phaseName == name) return phase(args...);
  }
  return base::Fail(base::Error(std::string(unknown)));
}

// An option the operator gave (`given` not empty) must name exactly what the
// phase works on (`actual`): "<app>: 6to4 --<option> <given> does not match
// <what> <actual>".
base::Result<void> requireGivenMatches(std::string_view app, std::string_view option, std::string_view given,
                                       std::string_view what, std::string_view actual);

}  // namespace korvane::app::sixfourstate
