#include "internal/transport/http_host.hpp"

#include "internal/base/ip_address.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/net_address.hpp"

namespace korvane::transport {

namespace {

std::string_view dropTrailingDot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

std::pair<std::string, std::string> splitHostPortLoose(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto hp = splitHostPort(text)) {
    std::string_view host = hp->first;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return {std::string(host), std::move(hp->second)};
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return {std::string(text), std::string()};
}

bool hostMatches(std::string_view actual, std::string_view configured) {
  auto [actualHost, actualPort] = splitHostPortLoose(actual);
  auto [configuredHost, configuredPort] = splitHostPortLoose(configured);
  if (!base::EqualFoldASCII(dropTrailingDot(actualHost), dropTrailingDot(configuredHost))) return false;
  return configuredPort.empty() || actualPort == configuredPort;
}

std::string wsInnerTLSHost(std::string_view text) {
  return base::ToLowerASCII(dropTrailingDot(splitHostPortLoose(text).first));
}

bool sameHTTPHost(std::string_view a, std::string_view b) {
  return base::EqualFoldASCII(dropTrailingDot(splitHostPortLoose(a).first), dropTrailingDot(splitHostPortLoose(b).first));
}

bool isIPLiteral(std::string_view host) {
  // As the socket layer reads an address: any zone after the first '%' goes
  // with an IPv6 literal, even an empty one. A NUL byte would cut the text
  // short there, so no text holding one is a literal.
  if (host.find('\0') != std::string_view::npos) return false;
  const auto zone = host.find('%');
  auto ip = base::ParseIP(host.substr(0, zone));
  return ip && (zone == std::string_view::npos || !ip->v4);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(text.substr(i, 3))));
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(text.substr(i, 3))));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

base::Result<httpURL> parseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  httpURL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    auto frag = unescape(rest.substr(hash + 1));
    if (!frag) return fail(frag.error().Message());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // A scheme: letters first, then ':' before any '/', '?'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!schemeChar(rest[i], i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      std::string_view user = info, password;
      if (auto colon = info.find(':'); colon != std::string_view::npos) {
        u.hasPassword = true;
        user = info.substr(0, colon);
        password = info.substr(colon + 1);
      }
      auto du = unescape(user);
      auto dp = unescape(password);
      if (!du || !dp) return fail((!du ? du : dp).error().Message());
      u.user = std::move(*du);
      u.password = std::move(*dp);
    }
    u.hostPort = std::string(authority);
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return fail(fmt::format("invalid port {} after host", base::Quote(after)));
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : port) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", base::Quote(std::string(":") + std::string(port))));
    }
    for (char c : host) {
      if (c == ' ' || c == '%') return fail(fmt::format("invalid character {} in host name", base::Quote(std::string(1, c))));
    }
    u.hostname = std::string(host);
    u.port = std::string(port);
  }
  auto path = unescape(rest);
  if (!path) return fail(path.error().Message());
  u.escapedPath = rest.find('%') != std::string_view::npos;
  u.path = std::move(*path);
  return u;
}

}  // namespace korvane::transport
