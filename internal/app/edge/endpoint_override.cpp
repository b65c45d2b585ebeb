/*
 * Lets a file in the state directory change the address the edge dials. The file is decoded
 * strictly, then tied to the completed pair, then its replacement is compared with the signed
 * endpoint, and last the configuration itself must still hold that endpoint. Only after all of
 * these does a copy of the configuration get the new address; the caller's own is never modified.
 */
#include "internal/app/edge/endpoint_override.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/app/common/private_files.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/base/system_error.hpp"
#include "internal/pairing/json_fields.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::edge {

namespace {

base::Error notBound() { return base::Error("edge app: endpoint override is not bound to this exact completed pair"); }
base::Error notPublic() { return base::Error("edge app: endpoint override requires one canonical public IPv4"); }

}  // namespace

base::Result<EndpointOverride> EndpointOverride::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  EndpointOverride o;
  auto version = obj->TakeInt("schema_version", INT64_MIN, INT64_MAX, "int");
  if (!version) return base::Fail(version.error());
  // A missing version reads as 0, which applyEndpointOverride refuses because it accepts only 1.
  o.SchemaVersion = version->value_or(0);
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"pair_id", &o.PairID},
           {"hub_key_hash", &o.HubKeyHash},
           {"original_endpoint", &o.OriginalEndpoint},
           {"replacement_endpoint", &o.ReplacementEndpoint}}) {
    if (auto s = pairing::TakeText(*obj, key, *field); !s) return base::Fail(s.error());
  }
  // Runs after the known members were taken, so whatever is left over is an unknown member and
  // fails the read.
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return o;
}

std::string endpointOverridePath(const config::Config& cfg) {
  return transactionlock::CleanPath(cfg.Node.StateDir + "/" + std::string(kEndpointOverrideFile));
}

bool isSafePublicIPv4(const base::IPAddress& address) { return base::IsSafePublicIPv4(address, false); }

base::Result<config::Config> applyEndpointOverride(const config::Config& cfg, const PendingPair& pair) {
  const std::string path = endpointOverridePath(cfg);
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as a present file and goes on
  // to the read instead of passing for no override.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a file that does not exist means no override. Another failure, such as a denied
    // directory, stops here rather than silently dialling the old address.
    if (errno == ENOENT) return cfg;
    return base::Fail(base::WrapPrefix("edge app: inspect endpoint override", base::SystemError("lstat", path, errno)));
  }
  EndpointOverride o;
  auto read = common::ReadPrivateJSON(path, [&o](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = EndpointOverride::ReadJSON(v);
    if (!decoded) return base::Fail(decoded.error());
    o = std::move(*decoded);
    return {};
  });
  if (!read) return base::Fail(base::WrapPrefix("edge app: read endpoint override", read.error()));

  // Ties the file to one pair and one hub key, so an override left from an earlier pair cannot
  // redirect a new one.
  if (o.SchemaVersion != 1 || o.PairID != pair.PairID || o.HubKeyHash != pair.HubKeyHash) return base::Fail(notBound());
  if (o.OriginalEndpoint != pair.Endpoint) return base::Fail(notBound());
  auto signedHostPort = base::SplitHostPort(pair.Endpoint);
  if (!signedHostPort || signedHostPort->host.empty() || signedHostPort->port.empty()) {
    return base::Fail(base::Error("edge app: completed pair endpoint is invalid"));
  }
  // The port texts are compared before the port is read as a number.
  auto replacement = base::SplitHostPort(o.ReplacementEndpoint);
  // Compared as text, so "0443" does not match a signed "443" although the numbers are equal.
  if (!replacement || replacement->port != signedHostPort->port) {
    return base::Fail(base::Error("edge app: endpoint override must preserve the signed carrier port"));
  }
  // Still needed after the comparison: if the signed port were itself "0443", an equal replacement
  // would have passed it.
  if (!base::IsCanonicalPort(replacement->port)) {
    return base::Fail(base::Error("edge app: endpoint override carrier port is not canonical"));
  }
  auto ip = base::ParseIP(replacement->host);
  // Printing the parsed address must give back the same text, which leaves one accepted spelling
  // for each address.
  if (!ip || !isSafePublicIPv4(*ip) || ip->String() != replacement->host) return base::Fail(notPublic());
  // Joined again it must be the very text: no brackets around an IPv4 host.
  if (replacement->host + ":" + replacement->port != o.ReplacementEndpoint) return base::Fail(notPublic());
  // The configuration must hold exactly the signed endpoint and server name. With two endpoints,
  // or one edited by hand, it would be unclear what the override replaces.
  if (cfg.Transport.Endpoints.size() != 1 || cfg.Transport.Endpoints[0].Address != pair.Endpoint ||
      cfg.Transport.Endpoints[0].ServerName != pair.CarrierServerName) {
    return base::Fail(base::Error("edge app: endpoint override requires the unchanged signed endpoint baseline"));
  }
  config::Config effective = cfg;
  effective.Transport.Endpoints = {cfg.Transport.Endpoints[0]};
  effective.Transport.Endpoints[0].Address = o.ReplacementEndpoint;
  return effective;
}

}  // namespace korvane::app::edge
