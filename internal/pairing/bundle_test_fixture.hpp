// Test material shared by the pairing and edge tests: a hub with its carrier
// certificate, and bundles made from it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/recovery.hpp"

namespace korvane::pairing::testing {

// The carrier certificate and the bundles share this name, because Validate refuses a carrier
// certificate made for another one.
inline constexpr std::string_view kTestCarrierName = "hub.example.test";

// Each call draws a new 32-byte seed, so two identities have different keys. Failure throws
// because an ASSERT cannot be used in a function that returns a value.
inline identity::NodeIdentity NewIdentity() {
  auto seed = base::RandomBytes(32);
  auto id = identity::NodeIdentity::FromSeed(*seed);
  if (!id) throw std::runtime_error(id.error().Message());
  return *id;
}

// Whole seconds, so that bundle times are exact.
inline std::chrono::system_clock::time_point WholeNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// `id` is initialised before the constructor body runs, which needs it to sign `carrier`. The two
// belong together: replacing one alone breaks the key binding.
struct TestHub {
  identity::NodeIdentity id = NewIdentity();
  base::Bytes carrier;

  TestHub() {
    auto c = CreateHubCarrierCertificateForServerName(&id, kTestCarrierName, std::chrono::system_clock::now());
    if (!c) throw std::runtime_error(c.error().Message());
    carrier = c->der;
  }

  // The disabled policy needs no forwarding scope, so "l3" alone is enough. `now` is a parameter
  // so that clock tests can compare against the very time used for issuing.
  base::Result<CreatedBundle> Bundle(std::string endpoint = "127.0.0.1:1",
                                     std::chrono::nanoseconds ttl = std::chrono::minutes(5),
                                     std::chrono::system_clock::time_point now = WholeNow()) const {
    ForwardingPolicy policy;
    policy.Mode = std::string(kPolicyModeDisabled);
    return CreateBundleWithCarrierServerName(&id, endpoint, kTestCarrierName, {"l3"}, ttl, policy, carrier, now);
  }

  // Same policy, scope and carrier certificate as Bundle, but the issue time is fixed to the
  // current whole second.
  base::Result<CreatedRecoveryBundle> Recovery(std::string pairID, std::string edgeKeyHash,
                                               std::string endpoint = "127.0.0.1:1",
                                               std::chrono::nanoseconds ttl = std::chrono::minutes(5)) const {
    ForwardingPolicy policy;
    policy.Mode = std::string(kPolicyModeDisabled);
    return CreateRecoveryBundle(&id, pairID, edgeKeyHash, endpoint, kTestCarrierName, {"l3"}, policy, carrier,
                                WholeNow(), ttl);
  }
};

}  // namespace korvane::pairing::testing
