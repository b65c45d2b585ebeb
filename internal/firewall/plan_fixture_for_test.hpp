// Test fixture: the full-port plan most tests start from, and the clock,
// context and error helpers they share.
#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/result_for_test.hpp"
#include "internal/firewall/full_port.hpp"
#include "internal/firewall/transaction.hpp"

namespace korvane::firewall::testing {

// 2026-01-01T00:00:00Z.
inline const Time kFixedNow = Time(std::chrono::seconds(1767225600));

// A boot identity as the kernel writes one.
inline const std::string kBoot = "01234567-89ab-cdef-0123-456789abcdef";

inline const base::Context kCtx = base::Context::Background();

using base::testing::errorOf;
inline std::string errorOf(const LifecycleResult& r) { return r.Err ? r.Err->Message() : std::string(); }

inline FullPortInput fullPortInput(std::string instance = "hub-main") {
  FullPortInput in;
  in.Instance = std::move(instance);
  in.ConfigHash = std::string(64, 'f');
  in.TCPProxyPort = 15001;
  in.UDPProxyPort = 15002;
  in.ProtectedTCPPorts = {22};
  in.Mark = 0x4bdf2c;
  in.RouteTable = 20781;
  in.Priority = 20781;
  return in;
}

inline Plan fullPortPlan(Time now, std::string instance = "hub-main", std::uint16_t tcpProxy = 15001) {
  FullPortInput in = fullPortInput(std::move(instance));
  in.TCPProxyPort = tcpProxy;
  return *BuildFullPortPlan(now, in);
}

}  // namespace korvane::firewall::testing
