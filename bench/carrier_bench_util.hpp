// What the carrier benchmarks share: a throwaway carrier PKI made with the
// openssl command, and the rate of one multiplexed stream across a carrier
// pair, sender on the dialing side.
#pragma once

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "internal/mux/session.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::bench {

namespace fs = std::filesystem;

// Size of each write and of the receive buffer. SendStream sends whole chunks only, so a byte
// total must be a multiple of this for MuxStreamRate's exact count to match.
inline constexpr std::size_t kChunk = 64 * 1024;

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The hub's self-signed carrier CA (also its server certificate, for
// 127.0.0.1 and the given extra addresses) and an edge client certificate
// under it, with the keys relabelled as node keys.
inline bool MakePKI(const fs::path& d, const std::string& extraSAN = "") {
  const std::string p = d.string();
  // Copies name.key to name.nkey with only the PEM label changed; the encoded body stays as it is.
  // The .key files remain because the openssl commands read those, while HubTLS and EdgeTLS name
  // the .nkey ones.
  auto relabel = [&](const std::string& name) {
    std::ifstream in(d / (name + ".key"));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    for (std::string l : {"BEGIN", "END"}) {
      std::string from = "-----" + l + " PRIVATE KEY-----";
      auto at = pem.find(from);
      if (at != std::string::npos) pem.replace(at, from.size(), "-----" + l + " KORVANE ED25519 PRIVATE KEY-----");
    }
    std::ofstream(d / (name + ".nkey")) << pem;
  };
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // the last openssl command reads them.
  std::ofstream(d / "edge.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=clientAuth\n";
  // Order matters: each command reads files that earlier ones wrote, and the chain stops at the
  // first failure. extraSAN is appended straight after the loopback entry, so a non-empty value
  // must begin with a comma, as in ",IP:" and an address.
  bool ok = Sh("openssl genpkey -algorithm ed25519 -out " + p + "/ca.key") &&
            Sh("openssl req -x509 -new -key " + p + "/ca.key -subj /CN=hub -days 2 -addext subjectAltName=IP:127.0.0.1" +
               extraSAN +
               " -addext basicConstraints=critical,CA:TRUE,pathlen:0 -addext keyUsage=critical,digitalSignature,keyCertSign"
               " -addext extendedKeyUsage=serverAuth,clientAuth -out " + p + "/ca.pem") &&
            Sh("openssl genpkey -algorithm ed25519 -out " + p + "/edge.key") &&
            Sh("openssl req -new -key " + p + "/edge.key -subj /CN=edge -out " + p + "/edge.csr") &&
            Sh("openssl x509 -req -in " + p + "/edge.csr -CA " + p + "/ca.pem -CAkey " + p +
               "/ca.key -set_serial 2 -days 2 -extfile " + p + "/edge.ext -out " + p + "/edge.pem");
  if (ok) {
    relabel("ca");
    relabel("edge");
  }
  return ok;
}

// ca.pem appears twice because the hub's certificate is self-signed and also signs the edge's.
inline transport::TLSConfig HubTLS(const fs::path& d) {
  transport::TLSConfig c;
  c.CertificateFile = d / "ca.pem";
  c.PrivateKeyFile = d / "ca.nkey";
  c.CAFile = d / "ca.pem";
  return c;
}

inline transport::TLSConfig EdgeTLS(const fs::path& d) {
  transport::TLSConfig c;
  c.CertificateFile = d / "edge.pem";
  c.PrivateKeyFile = d / "edge.nkey";
  c.CAFile = d / "ca.pem";
  return c;
}

// Both ends run on their stream's executor (the session's strand), as the
// forwarder's copy loops do.
inline asio::awaitable<bool> SendStream(std::shared_ptr<mux::Stream> s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  // Counts in full chunks: a total of 100 KiB would send two, 128 KiB.
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    if (!co_await s->Write(buf)) co_return false;
  }
  // True only if every write and the final half-close succeeded.
  co_return static_cast<bool>(co_await s->CloseWrite());
}

// A failed read ends the loop early, and the short count is how the caller learns of it.
inline asio::awaitable<std::size_t> ReceiveStream(std::shared_ptr<mux::Stream> s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await s->Read(buf);
    if (!r) break;
    got += *r;
  }
  co_return got;
}

// The target is only metadata here, as MuxStreamRate reads the accepted stream itself. Taking the
// shared_ptr by value keeps the session alive in the coroutine frame.
inline asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenStream(std::shared_ptr<mux::Session> edge) {
  protocol::OpenMetadata meta;
  meta.Network = "tcp";
  meta.TargetHost = "127.0.0.1";
  meta.TargetPort = 9;
  co_return co_await edge->OpenStream(base::Context::Background(), meta);
}

inline asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> AcceptStream(std::shared_ptr<mux::Session> hub) {
  co_return co_await hub->AcceptStream(base::Context::Background());
}

// One stream from the dialing session to the listening one, over the given
// carrier pair; MiB/s.
inline double MuxStreamRate(Side& edgeSide, Side& hubSide, std::shared_ptr<base::ByteStream> dialer,
                            std::shared_ptr<base::ByteStream> listener, std::size_t total, bool& ok) {
  using Clock = std::chrono::steady_clock;
  mux::Config cfg = mux::DefaultConfig();
  cfg.DisableHeartbeat = true;
  auto es = mux::NewSession(std::move(dialer), mux::SideDialer, cfg);
  auto hs = mux::NewSession(std::move(listener), mux::SideListener, cfg);
  // ok is only ever cleared, so the caller must set it to true first and can share it between
  // rounds.
  if (!es || !hs) {
    std::fprintf(stderr, "session: %s\n", (!es ? es.error() : hs.error()).what());
    ok = false;
    return 0;
  }
  // Run blocks its caller, so this function must not be called from a thread that either side's
  // io_context needs. If opening failed, accepting is skipped, since it could wait for a stream
  // that never comes, and the error is passed on.
  auto out = Run(edgeSide.io.get_executor(), OpenStream(*es));
  auto in = out ? Run(hubSide.io.get_executor(), AcceptStream(*hs))
                : base::Result<std::shared_ptr<mux::Stream>>(base::Fail(out.error()));
  if (!out || !in) {
    std::fprintf(stderr, "stream: %s\n", (!out ? out.error() : in.error()).what());
    ok = false;
    return 0;
  }
  auto start = Clock::now();
  // The receiver needs its own thread because Run blocks, and both ends must move at once: a
  // sender left alone could stall when buffers fill. Its captured references stay valid because
  // get() below joins it before they go out of scope.
  auto receiver = std::async(std::launch::async, [&] { return Run((*in)->Executor(), ReceiveStream(*in, total)); });
  bool sent = Run((*out)->Executor(), SendStream(*out, total));
  std::size_t got = receiver.get();
  // Set-up is outside the measured time, which ends once the sender has closed its half and the
  // receiver has finished.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*es)->Abort();
  (*hs)->Abort();
  if (!sent || got != total) ok = false;
  // Uses the bytes received, so a short run still gives a figure, with ok false. For example,
  // 268435456 bytes in 0.5 s give 512.
  return static_cast<double>(got) / secs / (1 << 20);
}

}  // namespace korvane::bench
