/*
 * Counts the current holders of each address key in a map under one mutex and refuses newcomers at
 * the maximum. An admitted caller gets a Release that takes its count back; the map and mutex are
 * shared with it, so it works after the limiter is gone.
 */
#include "internal/transport/peer_limiter.hpp"

#include "internal/base/peer_source.hpp"
#include "internal/transport/net_address.hpp"

namespace korvane::transport {

namespace ip = boost::asio::ip;

std::string peerAddressKey(const NetAddr& address) {
  if (address.network.empty()) return "";
  if (address.network == "tcp" || address.network == "udp") return base::PeerSourceKey(address.ip);
  auto hp = splitHostPort(address.text);
  // The NUL keeps network and text apart: "ab" with "c" and "a" with "bc" get different keys.
  if (!hp) return address.network + std::string(1, '\0') + address.text;
  const std::string& host = hp->first;
  boost::system::error_code ec;
  auto parsed = ip::make_address(host, ec);
  if (!ec) return base::PeerSourceKey(parsed);
  return host;
}

peerLimiter::Release::Release(std::function<void()> fn)
    : flag_(std::make_shared<std::once_flag>()), once_(std::move(fn)) {}

// Copies share the flag, so calling several of them still runs the operation once.
void peerLimiter::Release::operator()() {
  if (!flag_) return;
  std::call_once(*flag_, once_);
}

std::pair<peerLimiter::Release, bool> peerLimiter::tryAcquire(const NetAddr& address) {
  std::string key = peerAddressKey(address);
  std::lock_guard lock(state_->mu);
  if (key.empty()) return {Release(), false};
  int& n = state_->active[key];
  if (n >= state_->maximum) {
    // The lookup above has just inserted a zero for a new key; with a maximum of 0 it would stay
    // behind.
    if (n == 0) state_->active.erase(key);
    return {Release(), false};
  }
  return {hold(key), true};
}

peerLimiter::Release peerLimiter::acquireOverCap(const std::string& key) {
  std::lock_guard lock(state_->mu);
  if (key.empty()) return Release();
  return hold(key);
}

peerLimiter::Release peerLimiter::hold(const std::string& key) {
  ++state_->active[key];
  return Release([st = state_, key] {
    std::lock_guard lock(st->mu);
    auto it = st->active.find(key);
    if (it == st->active.end()) return;
    // Erasing at zero keeps the map to keys that have holders.
    if (--it->second <= 0) st->active.erase(it);
  });
}

int peerLimiter::Active(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->active.find(key);
  return it == state_->active.end() ? 0 : it->second;
}

}  // namespace korvane::transport
