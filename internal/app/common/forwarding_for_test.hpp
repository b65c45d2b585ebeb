// Forwarding sections for tests of what pairs sign and hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace korvane::app::testing {

// A TCP map whose users reach 127.0.0.1:`port` behind the edge, listening on
// the same port of the hub's loopback.
inline config::ForwardMap tcpMap(std::string name, std::uint16_t port) {
  return {std::move(name), "tcp", "127.0.0.1:" + std::to_string(port), "127.0.0.1", port, ""};
}

inline config::ForwardingConfig explicitMaps(std::vector<config::ForwardMap> maps) {
  config::ForwardingConfig f;
  f.Mode = "explicit";
  f.Maps = std::move(maps);
  return f;
}

}  // namespace korvane::app::testing
