// What pairing material is derived from and where it may live: the pair's
// forwarding policy built from the configuration, and the layout of the node
// key and carrier TLS files.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::common {

// The canonical forwarding policy of the `forwarding` section. Equal
// configurations give equal policies (and hashes) on both programs.
base::Result<pairing::ForwardingPolicy> PairForwardingPolicy(const config::ForwardingConfig& forwarding);

// The edge's forwarding section rebuilt from the hub-signed pair policy alone.
// A local section that says anything (more than a bare "disabled" or an
// "explicit" mode without maps, ranges or allowed targets) must describe the
// same policy, else "app: local Edge forwarding policy conflicts with the
// signed Hub pair policy". Local listen addresses, proxy-protocol settings
// and allowed targets never reach the result: an explicit policy's allowed
// targets are its non-loopback IP targets, in map order. The signed policy's
// normalisation error is returned unchanged.
base::Result<config::ForwardingConfig> ApplyPairForwardingPolicy(const config::ForwardingConfig& local,
                                                                const pairing::ForwardingPolicy& signedPolicy);

// Checks, for role "hub" or "edge", that the carrier TLS private key is the
// node key and that key, certificate and CA lie inside node.credentials_dir.
base::Result<void> ValidatePairedTLSPaths(std::string_view role, const config::Config& cfg);

// True when `path` lies strictly inside `directory`, judged lexically
// (symbolic links are not resolved).
bool pathWithin(std::string_view directory, std::string_view path);

}  // namespace korvane::app::common
