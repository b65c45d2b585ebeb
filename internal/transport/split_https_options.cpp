/*
 * Settles the settings of the split HTTPS transport and reads the request paths it uses. Options
 * are normalized before use: zero or empty fields take defaults, then each range is checked, and
 * the first breach is returned as an error. The dialer in this document builds its requests from
 * the normalized result. The path parser undoes what the client writes, a base path followed by a
 * session ID and, for an upload, its number. Nothing here keeps state between calls.
 */
#include "internal/transport/split_https.hpp"

#include <charconv>

#include "internal/base/text.hpp"

namespace korvane::transport {

namespace {

// The path as a clean absolute path would write it: no empty, "." or ".."
// segments and no trailing slash.
bool cleanPath(std::string_view p) {
  if (!p.starts_with("/") || p == "/" || p.ends_with("/")) return false;
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

// Works on a copy, so the caller's options stay as they were. Defaults come before the checks, so
// a default derived from a bad value is checked too.
base::Result<SplitHTTPSOptions> SplitHTTPSOptions::normalized() const {
  SplitHTTPSOptions o = *this;
  if (o.Path.empty()) o.Path = kSplitHTTPSPath;
  if (o.MaxChunkBytes == 0) o.MaxChunkBytes = 65536;
  if (o.AcceptQueue == 0) o.AcceptQueue = 64;
  // Needs AcceptQueue's own default to be set already. With AcceptQueue 8 and both caps zero, each
  // cap becomes 8; with 64 they become 64 and 16.
  if (o.MaxSessions == 0) o.MaxSessions = o.AcceptQueue;
  if (o.MaxConnectionsPerIP == 0) o.MaxConnectionsPerIP = std::min(o.AcceptQueue, 16);
  if (o.HandshakeTimeout == std::chrono::nanoseconds::zero()) o.HandshakeTimeout = std::chrono::seconds(10);
  if (o.RequestTimeout == std::chrono::nanoseconds::zero()) o.RequestTimeout = std::chrono::seconds(10);
  if (!cleanPath(o.Path) || o.Path.find_first_of("?#") != std::string::npos) {
    return base::Fail(base::Error(
        "transport: split HTTPS path must be a clean absolute non-root path without a trailing slash, query, or "
        "fragment"));
  }
  if (o.Host.empty() || o.Host != base::TrimSpace(o.Host) || o.Host.find_first_of("/?#@\t\r\n") != std::string::npos) {
    return base::Fail(base::Error("transport: split HTTPS requires one fixed Host"));
  }
  if (o.MaxChunkBytes < 1024 || o.MaxChunkBytes > 1048576) {
    return base::Fail(base::Error("transport: split HTTPS chunk limit must be between 1 KiB and 1 MiB"));
  }
  if (o.AcceptQueue < 1 || o.AcceptQueue > 1024) {
    return base::Fail(base::Error("transport: split HTTPS accept queue must be in [1,1024]"));
  }
  if (o.MaxSessions < 1 || o.MaxSessions > o.AcceptQueue) {
    return base::Fail(base::Error("transport: split HTTPS session cap must be in [1,accept_queue]"));
  }
  if (o.MaxConnectionsPerIP < 1 || o.MaxConnectionsPerIP > o.AcceptQueue) {
    return base::Fail(base::Error("transport: split HTTPS per-IP connection cap must be in [1,accept_queue]"));
  }
  if (o.HandshakeTimeout <= std::chrono::nanoseconds::zero() || o.RequestTimeout <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::Error("transport: split HTTPS timeouts must be positive"));
  }
  return o;
}

bool validSplitHTTPSSessionID(std::string_view text) {
  auto decoded = base::DecodeBase64URL(text);
  // Encoding the bytes again must give the same text, so one session has just one accepted
  // spelling.
  return decoded && decoded->size() == 16 && base::EncodeBase64URL(*decoded) == text;
}

std::optional<splitHTTPSTarget> parseSplitHTTPSPath(std::string_view path, std::string_view requestPath) {
  // The added slash keeps a base of "/a" from matching "/ab/...".
  const std::string prefix = std::string(path) + "/";
  if (!requestPath.starts_with(prefix)) return std::nullopt;
  std::string_view rest = requestPath.substr(prefix.size());
  splitHTTPSTarget t;
  auto slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  if (!validSplitHTTPSSessionID(id)) return std::nullopt;
  t.id = std::string(id);
  if (slash == std::string_view::npos) return t;
  std::string_view seq = rest.substr(slash + 1);
  if (seq.empty() || seq.find('/') != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
  // Refuses overflow, trailing characters such as "7x", and leading zeros: "007" parses as 7,
  // which prints as "7".
  if (ec != std::errc() || end != seq.data() + seq.size() || std::to_string(n) != seq) return std::nullopt;
  t.sequence = n;
  // Tells upload 0, the client's first, from a path without a number.
  t.hasSequence = true;
  return t;
}

}  // namespace korvane::transport
