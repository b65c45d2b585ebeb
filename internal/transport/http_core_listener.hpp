// The listener every HTTP-based kind (WSS, WS-inner-TLS, split HTTPS) hands
// out: its carriers come from the kind's listener core (http_listener.hpp).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::transport {

class httpListenerCore;

// Accept takes the core's carriers; Close (and the end of the listener)
// closes the core, then runs `alsoClose` for what the kind keeps besides.
class httpCoreListener : public Listener {
 public:
  explicit httpCoreListener(std::shared_ptr<httpListenerCore> core, std::function<void()> alsoClose = {});
  ~httpCoreListener() override;
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Accept(base::Context ctx) override;
  NetAddr Addr() const override;
  // Closes every carrier it made too, handed over or not. Always succeeds.
  base::Result<void> Close() override;

 private:
  std::shared_ptr<httpListenerCore> core_;
  std::function<void()> alsoClose_;
};

}  // namespace korvane::transport
