/*
 * Builds and prints network addresses, and marks accept failures that leave a listener serving.
 * The mark is an error object joined to the cause and found again with base::Is, so callers need
 * not compare messages.
 */
#include "internal/transport/carrier.hpp"

#include "internal/base/ip_address.hpp"

namespace korvane::transport {

const base::Error& ErrDeadlineExceeded = base::ErrIOTimeout;
const base::Error ErrClosed("use of closed network connection");

namespace {
// Never shown: it rides as a joined member beneath the recoverable error so
// that the mark survives further wrapping.
const base::Error errRecoverableAcceptMark("transport: recoverable accept");
}  // namespace

NetAddr NetAddr::IP(std::string network, const asio::ip::address& ip, std::uint16_t port) {
  NetAddr a;
  a.network = std::move(network);
  a.ip = ip;
  a.port = port;
  return a;
}

// Text stored under "tcp" or "udp" would not be printed, since String uses ip and port for those
// words.
NetAddr NetAddr::Text(std::string network, std::string text) {
  NetAddr a;
  a.network = std::move(network);
  a.text = std::move(text);
  return a;
}

std::string NetAddr::String() const {
  if (network == "tcp" || network == "udp") {
    return base::JoinHostPort(ip.to_string(), std::to_string(port));
  }
  return text;
}

base::Error recoverableAccept(const base::Error& cause) {
  // The join keeps both errors findable; the wrap around it puts the cause's own message back on
  // top.
  auto marked = base::Join({cause, errRecoverableAcceptMark});
  return base::Wrap(*marked, cause.Message());
}

bool IsRecoverableAcceptError(const base::Error& err) { return base::Is(err, errRecoverableAcceptMark); }

bool IsRecoverableAcceptError(const std::optional<base::Error>& err) {
  return err.has_value() && IsRecoverableAcceptError(*err);
}

}  // namespace korvane::transport
