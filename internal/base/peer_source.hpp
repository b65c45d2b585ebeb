// Which remote peer a connection counts against when a listener caps
// connections per peer.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace korvane::base {

// The key of a remote address for per-peer caps: an IPv4 address (also when
// it comes IPv4-mapped) stands for itself; an IPv6 address counts with its
// /64, since one host is normally given a whole /64 and could otherwise take
// a fresh address for every connection.
inline std::string PeerSourceKey(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); i++) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace korvane::base
