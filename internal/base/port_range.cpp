/*
 * Turns texts such as "20000-20099" into lists of port numbers, refusing the whole input at the
 * first fault found. ExpandRange splits one text at its dash and checks its form before its
 * bounds, so each kind of fault has its own error. ExpandRanges calls it for each text and adds
 * the checks that span ranges: the shared size cap, overlaps and blocked ports.
 */
#include "internal/base/port_range.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "internal/base/text.hpp"

namespace korvane::base {

const Error ErrInvalidPortRange("forwarder: invalid port range");
const Error ErrPortRangeExceeds("forwarder: port range is invalid or exceeds expansion limit");

namespace {

// A canonical decimal: what std::to_chars would write back for the value.
bool parseCanonical(std::string_view part, long long& out) {
  // The whole part must be consumed, so "80x" fails here, as does a number too large for long
  // long.
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  if (ec != std::errc() || ptr != part.data() + part.size()) return false;
  // Writing the value back refuses leading zeros: "080" parses to 80, which prints as "80".
  return std::to_string(out) == part;
}

}  // namespace

Result<std::vector<std::uint16_t>> ExpandRange(std::string_view text, int limit) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    return Fail(ErrInvalidPortRange);
  }
  auto first = text.substr(0, dash);
  auto second = text.substr(dash + 1);
  long long start = 0;
  long long end = 0;
  if (first.empty() || second.empty() || !parseCanonical(first, start) || !parseCanonical(second, end)) {
    return Fail(ErrInvalidPortRange);
  }
  long long effective = (limit >= 1 && limit <= kMaxRangePorts) ? limit : kMaxRangePorts;
  // Both ends count, so 1-4096 is 4096 ports and just fits.
  if (start < 1 || end > 65535 || end < start || end - start + 1 > effective) {
    return Fail(ErrPortRangeExceeds);
  }
  std::vector<std::uint16_t> ports;
  ports.reserve(static_cast<std::size_t>(end - start + 1));
  // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never end.
  for (long long p = start; p <= end; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

Result<std::vector<std::uint16_t>> ExpandRanges(const std::vector<std::string>& ranges,
                                                      const std::vector<std::uint16_t>& protectedPorts,
                                                      std::uint16_t control) {
  std::unordered_set<std::uint16_t> blocked;
  for (auto p : protectedPorts) {
    if (p == 0) return Fail(Error("forwarder: protected range port cannot be zero"));
    if (!blocked.insert(p).second) {
      return Fail(Error("forwarder: protected range ports contain duplicates"));
    }
  }
  // Added after the duplicate check, so a control port that is also protected is accepted.
  if (control != 0) blocked.insert(control);

  std::vector<bool> seen(65536, false);
  std::vector<std::uint16_t> out;
  for (const auto& text : ranges) {
    auto ports = ExpandRange(text, kMaxRangePorts);
    if (!ports) {
      return Fail(Wrapf(ports.error(), "forwarder: expand range {}: {}", Quote(text), ports.error()));
    }
    // Checked before the ports are looked at, so an oversized total is reported ahead of an
    // overlap.
    if (out.size() + ports->size() > static_cast<std::size_t>(kMaxRangePorts)) {
      return Fail(Errorf("forwarder: aggregate range exceeds {} ports", kMaxRangePorts));
    }
    for (auto p : *ports) {
      if (seen[p]) return Fail(Errorf("forwarder: range port {} overlaps or is duplicated", p));
      if (blocked.contains(p)) {
        return Fail(Errorf("forwarder: range port {} conflicts with a protected or control port", p));
      }
      seen[p] = true;
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane::base
