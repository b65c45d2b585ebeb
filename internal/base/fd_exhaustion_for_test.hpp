// Test helper: fills the process's descriptor table, so that the next
// accept, socket or open fails with EMFILE, until Release (or destruction)
// frees it and restores the limit.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace korvane::base::testing {

class DescriptorExhaustion {
 public:
  // Lowers the soft limit to a little above what is open now (so that
  // filling stays cheap), then takes every free descriptor.
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { Release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (!released_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    released_ = true;
  }
  bool Exhausted() const { return !held_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool released_ = false;
};

}  // namespace korvane::base::testing
