/*
 * Decides from environment variables whether an https connection goes through a proxy, and through
 * which one. The proxy variable is read first, and an empty one means a direct connection. The
 * NO_PROXY entries are then tried one by one, and the first that covers the target also gives a
 * direct connection. Only after that is the proxy address parsed, so a bad address raises no error
 * for an exempt host.
 */
#include "internal/transport/proxy_env.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/net_address.hpp"

namespace korvane::transport {

namespace {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An upper-case variable that is set but empty counts as unset, and the lower-case one is tried.
std::string firstSet(std::optional<std::string> (*getenv)(const char*), const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = getenv(name); v && !v->empty()) return *v;
  }
  return {};
}

// Whether one NO_PROXY entry covers host:port (host lower-cased).
bool covers(std::string_view entry, const std::string& host, std::string_view port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  // Saved now because the later parses overwrite ec.
  const bool hostIsIP = !ec;
  if (entry.find('/') != std::string_view::npos) {
    if (!hostIsIP) return false;
    if (ip.is_v4()) {
      auto net = boost::asio::ip::make_network_v4(entry, ec);
      return !ec && (ip.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
    }
    auto net = boost::asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    const auto a = ip.to_v6().to_bytes(), n = net.network().to_bytes();
    // Compares just the prefix bits, highest first: bit 10 is mask 0x20 of byte 1. A /0 prefix
    // compares none and covers any IPv6 host.
    for (unsigned bit = 0; bit < net.prefix_length(); ++bit) {
      const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
      if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
    }
    return true;
  }
  std::string entryHost(entry);
  std::string entryPort;
  if (auto hp = splitHostPort(entry)) {
    entryHost = hp->first;
    entryPort = hp->second;
  }
  // An entry without a port covers all ports; "example.com:8443" covers 8443 alone.
  if (!entryPort.empty() && entryPort != port) return false;
  // Addresses are compared as values, so different spellings of one IPv6 address match.
  if (auto entryIP = boost::asio::ip::make_address(entryHost, ec); !ec) return hostIsIP && entryIP == ip;
  // A domain covers itself and its subdomains; ".example.com" and
  // "*.example.com" the same.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  std::string_view bare = entryHost;
  if (bare.starts_with(".")) bare.remove_prefix(1);
  if (bare.empty()) return false;
  // The added dot keeps "example.com" from covering "badexample.com".
  return host == bare || host.ends_with("." + std::string(bare));
}

}  // namespace

base::Result<std::optional<httpProxy>> httpsProxyFor(std::string_view host, std::string_view port,
                                                    std::optional<std::string> (*getenv)(const char*)) {
  if (getenv == nullptr) getenv = processEnv;
  const std::string value = std::string(base::TrimSpace(firstSet(getenv, "HTTPS_PROXY", "https_proxy")));
  if (value.empty()) return std::optional<httpProxy>();

  // covers compares case-sensitively, so both the host and the entries are lower-cased first.
  const std::string target = base::ToLowerASCII(host);
  const std::string noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  if (base::TrimSpace(noProxy) == "*") return std::optional<httpProxy>();
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    const std::string entry = base::ToLowerASCII(base::TrimSpace(rest.substr(0, comma)));
    if (!entry.empty() && covers(entry, target, port)) return std::optional<httpProxy>();
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  auto url = parseURL(value);
  if (!url || url->scheme.empty() || url->hostPort.empty()) url = parseURL("http://" + value);
  if (!url) return base::Fail(base::Error("proxy: invalid proxy address in HTTPS_PROXY"));
  if (url->scheme != "http") {
    return base::Fail(base::Errorf("proxy: unsupported proxy scheme {}", base::Quote(url->scheme)));
  }
  if (url->hostname.empty()) return base::Fail(base::Error("proxy: HTTPS_PROXY names no host"));
  httpProxy p;
  p.host = url->hostname;
  p.port = url->port.empty() ? "80" : url->port;
  if (url->hasUser) {
    // User "u" with password "p" gives "u:p" and the header value "Basic dTpw". The wipes must
    // follow the encoding, which still reads these bytes.
    std::string credentials = url->user + ":" + url->password;
    p.authorization = "Basic " + base::EncodeBase64Std(base::AsBytes(credentials));
    base::Wipe(credentials);
    base::Wipe(url->password);
  }
  return std::optional<httpProxy>(std::move(p));
}

}  // namespace korvane::transport
