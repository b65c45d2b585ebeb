/*
 * Turns a forwarding section into a pairing policy and back, and checks paired TLS file paths.
 * Towards a policy, only the fields its mode uses are copied, and normalisation has the last word.
 * On the way back, the signed policy is normalised first, a local section that says something must
 * convert to an equal policy, and the result is then built from the signed side alone. The path
 * checks compare cleaned text and never touch the file system.
 */
#include "internal/app/common/pair_policy.hpp"

#include <array>

#include <fmt/format.h>

#include "internal/config/address.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

// Fields left over from another mode are dropped, so they cannot change the policy: a full_port
// section that still has maps gives the same result as one without. In disabled mode only the mode
// itself is carried over.
base::Result<pairing::ForwardingPolicy> PairForwardingPolicy(const config::ForwardingConfig& forwarding) {
  pairing::ForwardingPolicy policy;
  policy.Mode = forwarding.Mode;
  if (forwarding.Mode == pairing::kPolicyModeExplicit) {
    std::vector<pairing::ForwardingPolicyMap> maps;
    maps.reserve(forwarding.Maps.size());
    // The listen address and the proxy protocol stay the hub's own business.
    for (const auto& m : forwarding.Maps) maps.push_back({m.Name, m.Network, m.TargetHost, m.TargetPort});
    policy.Maps = std::move(maps);
  } else if (forwarding.Mode == pairing::kPolicyModeRange) {
    policy.TCPRanges = forwarding.TCPRanges;
    policy.UDPRanges = forwarding.UDPRanges;
    policy.ProtectedTCPPorts = forwarding.ProtectedTCPPorts;
    policy.ProtectedUDPPorts = forwarding.ProtectedUDPPorts;
    policy.FullPortTCPProxy = forwarding.FullPortTCPProxy;
    policy.FullPortUDPProxy = forwarding.FullPortUDPProxy;
  } else if (forwarding.Mode == pairing::kPolicyModeFullPort) {
    policy.ProtectedTCPPorts = forwarding.ProtectedTCPPorts;
    policy.ProtectedUDPPorts = forwarding.ProtectedUDPPorts;
    policy.FullPortTCPProxy = forwarding.FullPortTCPProxy;
    policy.FullPortUDPProxy = forwarding.FullPortUDPProxy;
    policy.FullPortTargetHost = forwarding.FullPortTargetHost.empty() ? "127.0.0.1" : forwarding.FullPortTargetHost;
  } else if (forwarding.Mode != pairing::kPolicyModeDisabled) {
    return base::Fail(base::Error("app: forwarding policy mode is invalid"));
  }
  return pairing::NormalizeForwardingPolicy(policy);
}

namespace {

// Nothing but a mode that forwards nothing by itself: the protected ports,
// proxy ports and full-port target of such a section say nothing the signed
// policy would have to match.
bool bareForwarding(const config::ForwardingConfig& f) {
  return (f.Mode == pairing::kPolicyModeDisabled || f.Mode == pairing::kPolicyModeExplicit) && f.Maps.empty() &&
         f.TCPRanges.empty() && f.UDPRanges.empty() && f.AllowedTargetCIDRs.empty();
}

template <typename T>
std::vector<T> listOf(const std::optional<std::vector<T>>& list) {
  // The config fields are plain vectors, so an absent list and an empty one both end up empty
  // there.
  return list ? *list : std::vector<T>{};
}

}  // namespace

base::Result<config::ForwardingConfig> ApplyPairForwardingPolicy(const config::ForwardingConfig& local,
                                                                const pairing::ForwardingPolicy& signedPolicy) {
  auto policy = pairing::NormalizeForwardingPolicy(signedPolicy);
  if (!policy) return base::Fail(policy.error());
  if (!bareForwarding(local)) {
    auto localPolicy = PairForwardingPolicy(local);
    // The failure test must come first, since the second half dereferences the local policy. Both
    // sides are normalised by now. A local section that cannot be converted is reported as a
    // conflict too, without its own error.
    if (!localPolicy || !pairing::EqualForwardingPolicies(*localPolicy, *policy)) {
      return base::Fail(base::Error("app: local Edge forwarding policy conflicts with the signed Hub pair policy"));
    }
  }

  config::ForwardingConfig adopted;
  adopted.Mode = policy->Mode;
  if (policy->Mode == pairing::kPolicyModeExplicit) {
    for (const auto& m : listOf(policy->Maps)) {
      config::ForwardMap map;
      map.Name = m.MapID;
      map.Network = m.Network;
      map.TargetHost = m.TargetHost;
      map.TargetPort = m.TargetPort;
      adopted.Maps.push_back(std::move(map));
      // A signed non-loopback IP target is what the target allow-list must
      // let through; "localhost" and loopback pass it anyway.
      if (auto ip = config::ParseIP(m.TargetHost)) {
        config::IPAddress addr = ip->Unmap();
        if (!addr.IsLoopback()) adopted.AllowedTargetCIDRs.push_back(addr.String());
      }
    }
  } else if (policy->Mode == pairing::kPolicyModeRange) {
    adopted.TCPRanges = listOf(policy->TCPRanges);
    adopted.UDPRanges = listOf(policy->UDPRanges);
    adopted.ProtectedTCPPorts = listOf(policy->ProtectedTCPPorts);
    adopted.ProtectedUDPPorts = listOf(policy->ProtectedUDPPorts);
    adopted.FullPortTCPProxy = policy->FullPortTCPProxy;
    adopted.FullPortUDPProxy = policy->FullPortUDPProxy;
  } else if (policy->Mode == pairing::kPolicyModeFullPort) {
    adopted.ProtectedTCPPorts = listOf(policy->ProtectedTCPPorts);
    adopted.ProtectedUDPPorts = listOf(policy->ProtectedUDPPorts);
    adopted.FullPortTCPProxy = policy->FullPortTCPProxy;
    adopted.FullPortUDPProxy = policy->FullPortUDPProxy;
    adopted.FullPortTargetHost = policy->FullPortTargetHost;
  }
  return adopted;
}

bool pathWithin(std::string_view directory, std::string_view path) {
  std::string dir = transactionlock::CleanPath(directory);
  std::string target = transactionlock::CleanPath(path);
  bool dirAbs = dir.starts_with('/');
  if (dirAbs != target.starts_with('/')) return false;  // no relative path between them
  if (dir == target) return false;
  // The root needs its own case, because appending a slash below would look for "//" and match
  // nothing.
  if (dir == "/") return true;
  if (dir == ".") return target != ".." && !target.starts_with("../");
  // The added slash ends the match at a whole path component: "/a" contains "/a/b" but not "/ab".
  return target.starts_with(dir + "/");
}

base::Result<void> ValidatePairedTLSPaths(std::string_view role, const config::Config& cfg) {
  if (role != "hub" && role != "edge") return base::Fail(base::Error("app: paired TLS role is invalid"));
  struct Path {
    const char* label;
    std::string cleaned;
  };
  // Cleaning first lets two spellings of one path compare equal in the checks below. Those pick
  // entries by index, so the order here must stay in step with them.
  const std::array<Path, 5> paths = {
      Path{"credentials directory", transactionlock::CleanPath(cfg.Node.CredentialsDir)},
      Path{"node private key", transactionlock::CleanPath(cfg.Node.NodeKeyFile)},
      Path{"TLS private key", transactionlock::CleanPath(cfg.Transport.TLS.PrivateKeyFile)},
      Path{"TLS certificate", transactionlock::CleanPath(cfg.Transport.TLS.CertificateFile)},
      Path{"TLS CA", transactionlock::CleanPath(cfg.Transport.TLS.CAFile)},
  };
  for (const auto& p : paths) {
    if (!p.cleaned.starts_with('/')) {
      return base::Fail(base::Error(fmt::format("app: paired TLS {} path must be absolute", p.label)));
    }
  }
  const std::string& dir = paths[0].cleaned;
  const std::string& nodeKey = paths[1].cleaned;
  const std::string& tlsKey = paths[2].cleaned;
  const std::string& cert = paths[3].cleaned;
  const std::string& ca = paths[4].cleaned;
  if (tlsKey != nodeKey) {
    return base::Fail(base::Error("app: automatic paired TLS private_key_file must equal node.node_key_file"));
  }
  if (cert == nodeKey || ca == nodeKey) {
    return base::Fail(base::Error("app: automatic paired TLS certificate/CA paths must not replace the node private key"));
  }
  // A hub may use one file for both the certificate and the CA.
  if (role == "edge" && cert == ca) {
    return base::Fail(base::Error("app: automatic Edge TLS certificate_file and ca_file must be distinct"));
  }
  // The TLS private key is left out because it already equals the node key. A path equal to the
  // directory itself fails, as containment is strict.
  for (const auto* p : {&paths[1], &paths[3], &paths[4]}) {
    if (!pathWithin(dir, p->cleaned)) {
      return base::Fail(base::Error(fmt::format("app: paired TLS {} must stay inside node.credentials_dir", p->label)));
    }
  }
  return {};
}

}  // namespace korvane::app::common
