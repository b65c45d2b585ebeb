// Host texts of the HTTP-based carriers (WSS, WS-inner-TLS, split HTTPS):
// the loose host:port split and the comparisons both sides make.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace korvane::transport {

// Surrounding white space removed; "host:port" or "[v6]:port" gives the host
// without brackets and the port; anything else is the host alone (its
// brackets removed when it is wholly bracketed) with an empty port.
std::pair<std::string, std::string> splitHostPortLoose(std::string_view text);

// True when the hosts of `actual` and `configured` are equal ignoring case
// and one trailing dot, and, when `configured` names a port, the ports are
// equal too.
bool hostMatches(std::string_view actual, std::string_view configured);

// The host part of `text`, one trailing dot dropped, lower-cased.
std::string wsInnerTLSHost(std::string_view text);

// Both sides reduced to their host part (port and brackets dropped, one
// trailing dot removed) and compared ignoring case.
bool sameHTTPHost(std::string_view a, std::string_view b);

// Whether `host` is an IPv4 or IPv6 address literal (without brackets); an
// IPv6 literal may carry a zone ("%eth0", or "%" alone).
bool isIPLiteral(std::string_view host);

// An absolute URL split into its parts, as the dialers take their endpoint
// and the proxy variables name their proxy.
struct httpURL {
  std::string scheme;    // lower-cased; empty when the text has none
  bool hasUser = false;  // an "@" in the authority
  std::string user, password;  // decoded
  bool hasPassword = false;
  std::string hostPort;  // the authority after any user information, as written
  std::string hostname;  // its host, without brackets
  std::string port;      // its port, empty when none
  std::string path;      // decoded
  bool escapedPath = false;  // the path was written with a %-escape
  bool hasQuery = false;     // a "?", even with nothing after it
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Errors: "parse <quoted text>: <reason>" for control characters, a bad
// escape, or a port that is not a number.
base::Result<httpURL> parseURL(std::string_view text);

}  // namespace korvane::transport
