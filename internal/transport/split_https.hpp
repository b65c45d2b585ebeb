// The "split_https" carrier: one mutually authenticated HTTP/2 connection
// over TLS 1.3 (ALPN "h2") on which a long GET carries the hub's bytes to the
// edge (the download) and numbered POSTs carry the edge's bytes to the hub
// (the uploads). The hub's server and the edge's client carrier; nghttp2
// speaks HTTP/2, only the split_https_*.cpp files see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/http_core_listener.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

inline constexpr std::string_view kSplitHTTPSALPN = "h2";
inline constexpr std::string_view kSplitHTTPSPath = "/korvane-split/v1";
inline constexpr std::string_view kSplitVersionHeader = "x-korvane-split-version";
inline constexpr std::string_view kSplitContentType = "application/korvane-split";

// Shared by the server and the client; zero fields take their defaults.
struct SplitHTTPSOptions {
  std::vector<PeerPin> PeerPins;
  std::string Path;                              // "/korvane-split/v1"
  std::string Host;                              // one fixed host, required
  std::int64_t MaxChunkBytes = 0;                // 65536; 1 KiB..1 MiB
  int AcceptQueue = 0;                           // 64; 1..1024
  int MaxSessions = 0;                           // AcceptQueue; 1..AcceptQueue
  int MaxConnectionsPerIP = 0;                   // min(AcceptQueue, 16); 1..AcceptQueue
  std::chrono::nanoseconds HandshakeTimeout{0};  // 10 s
  std::chrono::nanoseconds RequestTimeout{0};    // 10 s

  base::Result<SplitHTTPSOptions> normalized() const;
};

// A session ID is 16 random bytes in unpadded URL-safe Base64 (22
// characters), written canonically.
bool validSplitHTTPSSessionID(std::string_view text);

// `<path>/<id>` or `<path>/<id>/<sequence>` (a canonical unsigned 64-bit
// decimal); nullopt for anything else.
struct splitHTTPSTarget {
  std::string id;
  std::uint64_t sequence = 0;
  bool hasSequence = false;
};
std::optional<splitHTTPSTarget> parseSplitHTTPSPath(std::string_view path, std::string_view requestPath);

// Closing it ends every session's connection too.
class SplitHTTPSListener final : public httpCoreListener {
 public:
  transport::Kind Kind() const override { return KindSplitHTTPS; }

  // Sessions registered (for tests).
  int Sessions() const;

  struct Impl;
  explicit SplitHTTPSListener(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Listens on `address`; each connection lives on an executor `executors`
// gives. `ctx` bounds the opening only: the listener lives until Close.
base::Result<std::unique_ptr<SplitHTTPSListener>> ListenSplitHTTPS(ExecutorSource executors,
                                                                   const base::Context& ctx, std::string_view address,
                                                                   const TLSConfig& tlsConfig,
                                                                   SplitHTTPSOptions options);

class TLSContext;

// Built per dial; every carrier has its own connection.
class SplitHTTPSDialer {
 public:
  // Dials `url` ("https://host:port/korvane-split/v1"), opens the download
  // and returns the carrier once the hub has answered it and the uploads'
  // own connection, dialled beside it, is up (or has failed: the uploads
  // then go on the download's).
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Dial(base::Context ctx, std::string url) const;

  const SplitHTTPSOptions& Options() const { return options_; }
  SplitHTTPSDialer(std::shared_ptr<TLSContext> tls, SplitHTTPSOptions options)
      : tls_(std::move(tls)), options_(std::move(options)) {}

  // A carrier sends its uploads on a second connection of their own (see
  // the client). An edge of the release before sent them on the
  // download's connection; the hub's tests stand in for one with this.
  void KeepUploadsOnTheDownloadConnection() { ownUploadConnection_ = false; }

 private:
  std::shared_ptr<TLSContext> tls_;
  SplitHTTPSOptions options_;
  bool ownUploadConnection_ = true;
};

base::Result<SplitHTTPSDialer> NewSplitHTTPSDialer(const TLSConfig& tlsConfig, SplitHTTPSOptions options);

}  // namespace korvane::transport
