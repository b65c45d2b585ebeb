/*
 * Gives the program a context that is cancelled on SIGINT or SIGTERM. The handler writes one byte
 * to a pipe; a watcher thread polls that pipe and calls cancel, which would not be safe inside a
 * handler. A second pipe tells the thread to stop when the object is destroyed.
 */
#include "internal/cli/root_context.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvane::cli {

namespace {

// Write end of the signal pipe, read by the handler.
volatile sig_atomic_t signalPipeWrite = -1;

// Restricted to async-signal-safe work. errno is restored so the interrupted code does not see a
// value left by write.
extern "C" void onSignal(int) {
  const int saved = errno;
  const int fd = signalPipeWrite;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);  // non-blocking; a full pipe already says enough
  }
  errno = saved;
}

// Empties the calling thread's capability sets (effective, permitted and
// inheritable); capabilities are per thread, so the main thread keeps its own.
void dropThreadCapabilities() {
  // Pid 0 means the calling thread, and the zeroed data clears the sets.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &header, data);
}

}  // namespace

struct RootContext::Watcher {
  int signalRead = -1;
  int signalWrite = -1;
  int stopRead = -1;
  int stopWrite = -1;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread thread;

  void loop(base::CancelFunc cancel) {
    dropThreadCapabilities();
    for (;;) {
      pollfd fds[2] = {{signalRead, POLLIN, 0}, {stopRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A closed write end shows up as POLLHUP, so no byte is needed to stop.
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        char buf[16];
        // Reads until the non-blocking pipe is empty, merging repeated signals.
        while (::read(signalRead, buf, sizeof buf) > 0) {
        }
        cancel();
      }
    }
  }
};

RootContext::RootContext() : ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  auto w = std::make_unique<Watcher>();
  int sig[2];
  int stop[2];
  // Without pipes watcher_ stays null: the context exists, but signals do not cancel it.
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(sig[0]);
    ::close(sig[1]);
    return;
  }
  w->signalRead = sig[0];
  w->signalWrite = sig[1];
  w->stopRead = stop[0];
  w->stopWrite = stop[1];
  // Set before the handlers are installed, so an early signal finds the pipe.
  signalPipeWrite = w->signalWrite;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &w->oldInt);
  ::sigaction(SIGTERM, &sa, &w->oldTerm);

  // Moving the unique_ptr later does not move the Watcher, so this pointer stays valid.
  Watcher* raw = w.get();
  w->thread = std::thread([raw, cancel = cancel] { raw->loop(cancel); });
  watcher_ = std::move(w);
}

RootContext::~RootContext() {
  if (!watcher_) return;
  ::sigaction(SIGINT, &watcher_->oldInt, nullptr);
  ::sigaction(SIGTERM, &watcher_->oldTerm, nullptr);
  signalPipeWrite = -1;
  ::close(watcher_->stopWrite);  // wakes the watcher
  // The join must precede closing the descriptors the thread polls.
  if (watcher_->thread.joinable()) watcher_->thread.join();
  ::close(watcher_->stopRead);
  ::close(watcher_->signalRead);
  ::close(watcher_->signalWrite);
}

}  // namespace korvane::cli
