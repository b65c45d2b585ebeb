// One HTTP/2 connection driven by nghttp2 over a byte stream (our TLS
// carrier), on one strand: nghttp2 sessions are not thread-safe, so every
// callback, submit and resume happens there. The split HTTPS server and
// client connections derive from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/error.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

// Header names and values nghttp2 is handed; they must live until the
// submit call returns (nghttp2 copies them).
class h2Headers {
 public:
  h2Headers& Add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
    return *this;
  }
  std::vector<nghttp2_nv> NV() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class h2Conn : public std::enable_shared_from_this<h2Conn> {
 public:
  h2Conn(Strand strand, std::shared_ptr<base::ByteStream> lower);
  virtual ~h2Conn();
  h2Conn(const h2Conn&) = delete;
  h2Conn& operator=(const h2Conn&) = delete;

  const Strand& GetStrand() const { return strand_; }
  nghttp2_session* Session() const { return session_; }
  bool Ended() const { return ended_; }

  // Starts reading the connection; Ended runs once when it ends. On the strand.
  void Start();
  // Sends what nghttp2 has to say, now or once the write in progress is
  // done. On the strand.
  void Flush();
  // Ends the connection at once. On the strand.
  void End(std::optional<base::Error> why);

 protected:
  // Takes the session the derived class made (its user data the derived
  // object). Deleted with this object.
  void adopt(nghttp2_session* session) { session_ = session; }
  // The connection has ended (the peer left, a read or write failed, or End
  // was called). On the strand, once.
  virtual void onEnd(const std::optional<base::Error>& why) = 0;
  // nghttp2 has nothing more it may send for now (all sent, or the rest
  // held back by the peer's flow-control windows). On the strand.
  virtual void onSendIdle() {}

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> sendLoop();

  // Whether the peer's input must wait: frames are piling up for a peer
  // that sends faster than it reads.
  bool backedUp() const;

  Strand strand_;
  std::shared_ptr<base::ByteStream> lower_;
  nghttp2_session* session_ = nullptr;
  // Cancelled whenever the send loop has written or stopped; the read loop
  // waits on it while backed up.
  asio::steady_timer sendProgress_;
  bool sending_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> out_;  // a copy: nghttp2's buffer dies at its next call
};

// Settings both sides send: no push, the window sizes, the stream limit and
// the header list limit.
int submitSplitSettings(nghttp2_session* session, std::uint32_t streamWindow, std::uint32_t maxStreams);

// The text of an nghttp2 error code.
std::string h2Error(int code);

}  // namespace korvane::transport
