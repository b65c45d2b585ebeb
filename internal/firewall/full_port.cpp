/*
 * Turns a checked full-port configuration into a plan of ip and nft commands, without running any
 * of them. BuildFullPortPlan rejects bad input first, then normalizes the protected ports, draws a
 * random nonce and renders the nft program. It finally pairs each change with the checks that must
 * pass before it and the command that undoes it. The mark and route table strings are shared
 * between steps, which is what ties the three operations together.
 */
#include "internal/firewall/full_port.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/nft_grammar.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrFullPortConfig("full-port plan configuration is invalid");
const base::Error ErrFullPortIdentifiers("full-port mark, route table, or priority is invalid");
const base::Error ErrFullPortReservedTable(
    "full-port route table is reserved for the kernel (253-255 are the default, main and local tables)");
const base::Error ErrFullPortIPv6(
    "full-port IPv6 interception is not implemented; refusing a plan that could black-hole IPv6 traffic");
const base::Error ErrProtectedPortZero("protected port cannot be zero");

// The expectation says what a check command must find; it stays empty for commands that change
// something.
Command ip(std::vector<std::string> args, std::string expectation = {}) {
  return Command{"ip", std::move(args), {}, std::move(expectation)};
}

Command nft(std::vector<std::string> args, std::string stdinText = {}, std::string expectation = {}) {
  return Command{"nft", std::move(args), std::move(stdinText), std::move(expectation)};
}

}  // namespace

std::string fullPortTableName(std::string_view instance) {
  // Two hex digits per byte keep the name within characters nft accepts, and different instances
  // get different tables: "ab" becomes "korvane_6162".
  return "korvane_" + base::EncodeHex(base::AsBytes(instance));
}

base::Result<std::vector<std::uint16_t>> normalizedPorts(const std::vector<std::uint16_t>& ports,
                                                         std::uint16_t proxyPort) {
  // Starting with the proxy port keeps it protected even when the caller leaves it out. Ports 443,
  // 22, 443 with proxy 15001 give 22, 443, 15001.
  std::vector<std::uint16_t> set = {proxyPort};
  for (std::uint16_t port : ports) {
    if (port == 0) return base::Fail(ErrProtectedPortZero);
    if (std::find(set.begin(), set.end(), port) == set.end()) set.push_back(port);
  }
  std::sort(set.begin(), set.end());
  return set;
}

std::string portSet(const std::vector<std::uint16_t>& ports) { return fmt::format("{}", fmt::join(ports, ", ")); }

base::Result<Plan> BuildFullPortPlan(Time now, const FullPortInput& in) {
  // The two proxies must have different ports, even though TCP and UDP could share a number.
  if (!isInstanceName(in.Instance) || in.TCPProxyPort == 0 || in.UDPProxyPort == 0 ||
      in.TCPProxyPort == in.UDPProxyPort) {
    return base::Fail(ErrFullPortConfig);
  }
  // Unmarked packets carry mark 0, so a zero mark could not tell owned traffic apart. The upper
  // priority bound keeps the rule ahead of Linux's own rule for the main table at 32766.
  if (in.Mark == 0 || in.RouteTable < 1 || in.RouteTable > 32765 || in.Priority < 1 || in.Priority > 32765) {
    return base::Fail(ErrFullPortIdentifiers);
  }
  // A local default route in the kernel's own tables would capture traffic
  // that carries no mark at all.
  if (in.RouteTable >= 253 && in.RouteTable <= 255) return base::Fail(ErrFullPortReservedTable);
  if (in.IPv6) return base::Fail(ErrFullPortIPv6);
  auto tcp = normalizedPorts(in.ProtectedTCPPorts, in.TCPProxyPort);
  if (!tcp) return base::Fail(tcp.error());
  auto udp = normalizedPorts(in.ProtectedUDPPorts, in.UDPProxyPort);
  if (!udp) return base::Fail(udp.error());

  // A fresh nonce for each call means that two plans built from equal input still differ.
  auto nonce = base::RandomBytes(32);
  if (!nonce) return base::Fail(base::Wrapf(nonce.error(), "generate unpredictable nftables ownership nonce: {}", nonce.error()));
  FullPortNFTValues values;
  values.Table = fullPortTableName(in.Instance);
  values.Mark = fmt::format("0x{:x}", in.Mark);
  values.Nonce = base::EncodeHex(*nonce);
  values.TCPSet = portSet(*tcp);
  values.UDPSet = portSet(*udp);
  values.TCPProxyPort = in.TCPProxyPort;
  values.UDPProxyPort = in.UDPProxyPort;
  std::string program = nftScript(values);
  // Checked before any operation exists, so an oversized program never becomes a plan. A program
  // of exactly the bound is accepted.
  if (program.size() > kMaxNFTProgramBytes) {
    return base::Fail(base::Errorf(
        "full-port nft program of {} bytes exceeds the {}-byte bound; its live listing could not be verified or "
        "rolled back (protect fewer ports)",
        program.size(), kMaxNFTProgramBytes));
  }

  const std::string table = std::to_string(in.RouteTable);
  const std::string prio = std::to_string(in.Priority);
  const std::string& mark = values.Mark;
  // The order matters: the nft table that starts marking packets comes last, when the rule and
  // route they need are already in place. Rollback in reverse stops the marking first.
  std::vector<Operation> ops;
  // The check wants the priority unused by any rule. The delete repeats the mark and table, so a
  // different rule at that priority does not match it.
  ops.push_back(Operation{
      "Reserve and add the Korvane IPv4 policy rule for the owned packet mark",
      {ip({"-4", "rule", "show", "priority", prio}, "empty")},
      {ip({"-4", "rule", "add", "priority", prio, "fwmark", mark, "lookup", table})},
      {ip({"-4", "rule", "del", "priority", prio, "fwmark", mark, "lookup", table})},
  });
  // The whole table must be empty, not just free of this route, so the plan never shares a table
  // with other routes.
  ops.push_back(Operation{
      "Reserve and add the Korvane IPv4 local route in an empty policy table",
      {ip({"-4", "route", "show", "table", table}, "empty")},
      {ip({"-4", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", table})},
      {ip({"-4", "route", "del", "local", "0.0.0.0/0", "dev", "lo", "table", table})},
  });
  // The same program text is first parsed with -c, which changes nothing, and then applied.
  // Undoing it deletes the whole table, which is why the table must not exist beforehand.
  ops.push_back(Operation{
      "Atomically install the Korvane-owned nftables TPROXY table",
      {nft({"list", "table", "inet", values.Table}, {}, "not_found"), nft({"-c", "-f", "-"}, program)},
      {nft({"-f", "-"}, program)},
      {nft({"delete", "table", "inet", values.Table})},
  });
  // The validity period counts from the caller's now, not from a clock read here.
  return NewPlan(in.Instance, in.ConfigHash, std::move(ops), kFullPortPlanValidity, now);
}

}  // namespace korvane::firewall
