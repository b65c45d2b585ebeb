#include "internal/transport/connection_cap_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "internal/base/accept_retry.hpp"
#include "internal/transport/net_address.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshakeUnproven(Strand strand, tcp::socket sock,
                                                                            std::shared_ptr<TLSContext> tls,
                                                                            base::Context ctx,
                                                                            tlsCarrierOptions options,
                                                                            UnprovenPlace& place) {
  auto [hctx, evict] = base::WithCancel(ctx);
  struct endOnExit {
    base::CancelFunc end;
    ~endOnExit() { end(); }
  } ending{evict};
  if (!place.OnEvict([evict] { evict(); })) {
    boost::system::error_code ignored;
    sock.close(ignored);
    if (options.onClose) options.onClose();
    co_return base::Fail(base::Error("gave its slot to a waiting connection"));
  }
  auto secured = co_await tlsHandshake(strand, std::move(sock), std::move(tls), hctx, "", std::move(options));
  if (secured && place.Leave()) co_return secured;
  if (secured) (*secured)->Close();
  if (place.Evicted()) co_return base::Fail(base::Error("gave its slot to a waiting connection"));
  co_return secured;
}

// What a connSlot holds, shared with the hook its place runs once the
// connection has proven itself.
struct connSlot::share {
  enum class Held { None, Unproven, Proven };

  std::mutex mu;
  std::weak_ptr<connectionCapListener> listener;
  peerLimiter::Release perAddress;
  Held held = Held::Unproven;

  // The connection has proven itself: it no longer counts against its
  // address, and it trades its slot for a proven one when the listener has
  // one free.
  void prove() {
    perAddress();
    bool traded = false;
    std::shared_ptr<connectionCapListener> l;
    {
      std::lock_guard lock(mu);
      l = listener.lock();
      if (held == Held::Unproven && l && l->takeProven()) {
        held = Held::Proven;
        traded = true;
      }
    }
    if (traded) l->slotBack();
  }
};

void connSlot::Release() {
  if (!share_) return;
  ReleaseAddress();
  share::Held was;
  std::shared_ptr<connectionCapListener> l;
  {
    std::lock_guard lock(share_->mu);
    was = std::exchange(share_->held, share::Held::None);
    l = share_->listener.lock();
  }
  if (!l) return;
  if (was == share::Held::Unproven) l->slotBack();
  if (was == share::Held::Proven) l->provenBack();
}

void connSlot::ReleaseAddress() {
  if (share_) share_->perAddress();
}

connectionCapListener::connectionCapListener(asio::any_io_executor ex, int cap, int perIP, int provenCap)
    : strand_(makeStrand(ex)),
      acceptor_(strand_),
      acceptPause_(strand_),
      budgetWait_(strand_),
      slots_(ex, static_cast<std::size_t>(cap)),
      peers_(perIP),
      provenCap_(std::max(provenCap, 0)),
      provenFree_(provenCap_) {
  for (int i = 0; i < cap; ++i) slots_.try_send(boost::system::error_code{});
}

base::Result<void> connectionCapListener::Listen(std::string_view address) {
  if (auto r = listenTCP(acceptor_, address); !r) return r;
  boost::system::error_code ec;
  addr_ = tcpAddr(acceptor_.local_endpoint(ec));
  return {};
}

void connectionCapListener::slotBack() {
  --held_;
  slots_.try_send(boost::system::error_code{});
  asio::post(strand_, [self = shared_from_this()] { self->budgetWait_.cancel(); });
}

void connectionCapListener::provenBack() { ++provenFree_; }

bool connectionCapListener::takeProven() {
  for (int free = provenFree_.load(); free > 0;) {
    if (provenFree_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

asio::awaitable<base::Result<cappedConnection>> connectionCapListener::Accept(Strand strand) {
  auto self = shared_from_this();
  base::AcceptBackoff backoff;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(strand, tupled);
    if (ec) {
      if (closed_) co_return base::Fail(ErrClosed);
      const auto failure = base::ClassifyAcceptError(ec);
      if (failure == base::AcceptFailure::ConnectionGone) continue;
      if (failure == base::AcceptFailure::Temporary) {
        // Short of descriptors or memory: whoever floods the port must not
        // end the listener, nor make it spin.
        co_await base::PauseAccepting(acceptPause_, backoff.Next());
        if (closed_) co_return base::Fail(ErrClosed);
        continue;
      }
      co_return base::Fail(base::Errorf("accept tcp {}: {}", addr_.String(), ec.message()));
    }
    backoff.Reset();
    boost::system::error_code rec;
    const auto remote = sock.remote_endpoint(rec);
    if (rec) continue;  // gone already; the socket closes here
    const NetAddr from = tcpAddr(remote);
    const std::string source = peerAddressKey(from);
    auto [release, admitted] = peers_.tryAcquire(from);
    // At its address's cap, it takes the slot of that address's connection
    // longest past its budget; the slot comes back once that one's task has
    // closed it. While every one of them is within its budget (or when the
    // address has no key), it is closed without a word.
    const bool evicted = !admitted && !source.empty() && unproven_.Evict(source);
    if (!admitted && !evicted) {
      sock.close(rec);
      continue;
    }
    if (evicted) release = peers_.acquireOverCap(source);
    if (!slots_.try_receive([](boost::system::error_code) {}) && !co_await waitForSlot(evicted)) {
      co_return base::Fail(ErrClosed);
    }
    if (closed_) {
      slots_.try_send(boost::system::error_code{});
      co_return base::Fail(ErrClosed);
    }
    ++held_;
    sock.set_option(tcp::no_delay(true), rec);
    auto share = std::make_shared<connSlot::share>();
    share->listener = weak_from_this();
    share->perAddress = std::move(release);
    // In the eviction order from the moment it holds its slot, so that the
    // next newcomer sees it.
    auto place = unproven_.Enter(strand, source);
    place->OnProven([share] { share->prove(); });
    co_return cappedConnection{std::move(sock), connSlot(std::move(share)), std::move(place)};
  }
}

asio::awaitable<bool> connectionCapListener::waitForSlot(bool coming) {
  for (;;) {
    // Every slot is held: the unproven connection that has held its slot
    // longest past its budget gives it up, and the slot comes back as soon
    // as its task has closed it. While every holder is proven or within its
    // budget, this one waits for a free slot or for a budget to run out, and
    // those after it in the kernel's backlog.
    if (closed_) co_return false;
    if (slots_.try_receive([](boost::system::error_code) {})) co_return true;
    const auto next = coming || unproven_.Evict() ? std::nullopt : unproven_.NextEvictable();
    if (!next) {
      auto [ec] = co_await slots_.async_receive(tupled);
      co_return !ec;
    }
    // Not a receive raced against the timer: cancelling a receive leaves
    // this Asio's buffered channel refusing every later send, and the slots
    // given back after it would be lost. A slot given back wakes the timer
    // (see slotBack), through this strand, so none is missed.
    budgetWait_.expires_at(*next);
    (void)co_await budgetWait_.async_wait(tupled);
  }
}

void connectionCapListener::Close() {
  if (closed_.exchange(true)) return;
  slots_.close();
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->acceptPause_.cancel();
    self->budgetWait_.cancel();
  });
}

}  // namespace korvane::transport
