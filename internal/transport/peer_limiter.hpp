// Caps concurrent holders (handshakes, connections) per remote IP address.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "internal/transport/carrier.hpp"

namespace korvane::transport {

// The limiter's key of a remote address: for TCP and UDP (port ignored) the
// IPv4 address, IPv4-mapped ones included, or the /64 of an IPv6 address (a
// host normally holds a whole /64 and could take a fresh address for every
// connection); for other networks the host of "host:port" text (canonical
// when it is an IP), or, when the text does not split, the network word, a
// NUL byte and the whole text. No address gives the empty key.
std::string peerAddressKey(const NetAddr& address);

class peerLimiter {
 public:
  // Runs at most once however often it is called; an empty release does nothing.
  class Release {
   public:
    Release() = default;
    void operator()();
    explicit operator bool() const { return static_cast<bool>(once_); }

   private:
    friend class peerLimiter;
    explicit Release(std::function<void()> fn);
    std::shared_ptr<std::once_flag> flag_;
    std::function<void()> once_;
  };

  explicit peerLimiter(int maximum) : state_(std::make_shared<State>()) { state_->maximum = maximum; }

  // A release operation when a slot for `address` was free, nothing
  // (admitted false) when the key is empty or full.
  std::pair<Release, bool> tryAcquire(const NetAddr& address);
  // A release operation for `key` even when it is full: for a newcomer that
  // has made one of the key's holders give up its slot, ahead of that
  // holder's own release. Nothing for the empty key.
  Release acquireOverCap(const std::string& key);
  // Current holders of a key (for tests and metrics).
  int Active(const std::string& key) const;

 private:
  struct State {
    mutable std::mutex mu;
    int maximum = 0;
    std::unordered_map<std::string, int> active;
  };
  // Shared with outstanding releases, which may outlive the limiter.
  std::shared_ptr<State> state_;
  // Counts one more holder of `key`; under the lock.
  Release hold(const std::string& key);
};

inline peerLimiter newPeerLimiter(int maximum) { return peerLimiter(maximum); }

}  // namespace korvane::transport
