/*
 * Implements the streams over memory and over file descriptors. The part that needs care is the
 * interruptible read: FdReader polls its input together with an eventfd, and a hook on the context
 * writes to that eventfd to end the wait. Calls cut short by a signal are retried, and other
 * system errors come back as the operation name plus the system's text.
 */
#include "internal/cli/io.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace korvane::cli {

namespace {

// Stateless instances with static lifetime, so the pointers that Normalize hands out can be shared
// by several IO values.
EmptyReader emptyReader;
DiscardWriter discardWriter;

base::Error errnoError(std::string_view op, int err) {
  return base::Errorf("{}: {}", op, std::strerror(err));
}

// An eventfd shared between a reader and the end-of-context hook that wakes
// it: whichever lets go last closes it, so the hook never writes to a
// descriptor number that has been reused.
struct WakeFd {
  int fd = -1;
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

IO IO::Normalize() const {
  IO out = *this;
  if (out.In == nullptr) out.In = &emptyReader;
  if (out.Out == nullptr) out.Out = &discardWriter;
  if (out.Err == nullptr) out.Err = &discardWriter;
  return out;
}

// A stream without a descriptor reports -1 and is answered before isatty is asked.
bool IsTerminal(const Reader& r) { return r.Fd() >= 0 && ::isatty(r.Fd()) == 1; }
bool IsTerminal(const Writer& w) { return w.Fd() >= 0 && ::isatty(w.Fd()) == 1; }

base::Result<std::size_t> EmptyReader::Read(std::span<char>) { return base::Fail(base::ErrEOF); }

base::Result<void> DiscardWriter::Write(std::string_view) { return {}; }

base::Result<std::size_t> StringReader::Read(std::span<char> buf) {
  if (pos_ >= text_.size()) return base::Fail(base::ErrEOF);
  // Eleven bytes read through a 3-byte buffer come out as 3, 3, 3 and 2; the call after that
  // reports the end of input.
  std::size_t n = std::min(buf.size(), text_.size() - pos_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<void> StringWriter::Write(std::string_view data) {
  text_.append(data);
  return {};
}

struct FdReader::Interrupt {
  explicit Interrupt(const base::Context& c) : ctx(c) {}
  base::Context ctx;
  std::shared_ptr<WakeFd> wake;
  // Declared last so that it is destroyed first, before the descriptor and the context it was set
  // up with.
  std::optional<base::ScopedHook> hook;
};

FdReader::FdReader(int fd) : fd_(fd) {}

FdReader::FdReader(int fd, const base::Context& ctx) : fd_(fd) {
  auto wake = std::make_shared<WakeFd>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return;  // reads then simply are not interruptible
  interrupt_ = std::make_unique<Interrupt>(ctx);
  interrupt_->wake = wake;
  // The lambda holds its own shared pointer, which keeps the eventfd open while the hook can still
  // use it.
  interrupt_->hook.emplace(ctx, [wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
}

FdReader::~FdReader() = default;

base::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    if (interrupt_) {
      // Checked before waiting, so a context that has already ended fails the read even if input
      // is ready.
      if (auto err = interrupt_->ctx.Err()) return base::Fail(*err);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_->wake->fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::Fail(errnoError("read", errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        if (auto err = interrupt_->ctx.Err()) return base::Fail(*err);
      }
      // Tests for any event and not only POLLIN: a closed pipe may report just a hang-up, and read
      // must then run to return the end of input.
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::Fail(base::ErrEOF);
    if (errno == EINTR) continue;
    // On a non-blocking descriptor this goes back to waiting in poll; without a context the error
    // is returned to the caller.
    if (errno == EAGAIN && interrupt_) continue;
    return base::Fail(errnoError("read", errno));
  }
}

base::Result<void> FdWriter::Write(std::string_view data) {
  // A single write may take only part of the data: if 4 of 10 bytes go out, the next round sends
  // the other 6. Empty data succeeds without a system call.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoError("write", errno));
    }
    if (n == 0) return base::Fail(base::ErrShortWrite);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace korvane::cli
