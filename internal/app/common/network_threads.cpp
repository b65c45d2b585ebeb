#include "internal/app/common/network_threads.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace korvane::app::common {

NetworkThreads::NetworkThreads(int count) {
  count = std::max(count, 1);
  for (int i = 0; i < count; ++i) {
    // One thread runs each io_context: it may skip the locking that several
    // threads on one io_context would need.
    contexts_.push_back(std::make_unique<OwnedContext>(1));
    // An io_context opens its event loop's descriptors (epoll, its wake-up
    // and timer descriptors) with its first socket or timer. Opened now, they
    // cannot fail later when users have taken every descriptor: a connection
    // accepted onto an io_context that had served nothing yet would
    // otherwise throw out of the accept loop and end the program.
    asio::steady_timer open(*contexts_.back());
  }
}

NetworkThreads::~NetworkThreads() {
  Stop();
  for (auto& io : contexts_) io->shutdown();
}

int NetworkThreads::DefaultCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(cores, 2, 16));
}

void NetworkThreads::Start() {
  if (!threads_.empty()) return;
  for (auto& io : contexts_) {
    guards_.push_back(asio::make_work_guard(*io));
    asio::io_context* ctx = io.get();
    threads_.emplace_back([ctx] { ctx->run(); });
  }
}

void NetworkThreads::Stop(std::chrono::milliseconds grace) {
  guards_.clear();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& io : contexts_) {
    while (!threads_.empty() && !io->stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::any_io_executor NetworkThreads::Next() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(contexts_.size());
  return contexts_[i]->get_executor();
}

std::vector<asio::any_io_executor> NetworkThreads::Executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& io : contexts_) out.push_back(io->get_executor());
  return out;
}

transport::ExecutorSource NetworkThreads::Source() {
  return transport::ExecutorSource([this] { return Next(); });
}

}  // namespace korvane::app::common
