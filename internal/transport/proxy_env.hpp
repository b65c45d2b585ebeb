// The HTTPS proxy the environment names for a connection, as the usual
// variables say: HTTPS_PROXY (or https_proxy) names the proxy, NO_PROXY (or
// no_proxy) the hosts reached directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::transport {

// A proxy to reach through CONNECT.
struct httpProxy {
  std::string host, port;     // where to connect
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
};

// The proxy for an https connection to `host`:`port`, or nullopt for a
// direct one. `getenv` reads one variable (the process environment unless a
// test hands in its own). A proxy URL without a scheme is taken as http://;
// only http:// proxies are spoken. Errors: "proxy: ..." for a value that
// cannot be used.
base::Result<std::optional<httpProxy>> httpsProxyFor(std::string_view host, std::string_view port,
                                                    std::optional<std::string> (*getenv)(const char*) = nullptr);

}  // namespace korvane::transport
