/*
 * Splits address text into host and port, leaving both outputs untouched on failure.
 */
#include "internal/forwarder/async_util.hpp"

#include "internal/base/ip_address.hpp"

namespace korvane::forwarder::detail {

bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  auto hp = base::SplitHostPort(text);
  // An empty port fails too; an empty host passes.
  if (!hp || hp->port.empty()) return false;
  host = std::move(hp->host);
  port = std::move(hp->port);
  return true;
}

}  // namespace korvane::forwarder::detail
