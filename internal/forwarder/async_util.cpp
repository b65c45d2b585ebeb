#include "internal/forwarder/async_util.hpp"

namespace korvane::forwarder::detail {

bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs brackets
  }
  if (p.empty()) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

}  // namespace korvane::forwarder::detail
