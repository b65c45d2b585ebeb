// Test helper: a process that can make no anonymous file (open with
// O_TMPFILE), as on a file system without them. A seccomp filter answers
// every such open with EOPNOTSUPP, as those file systems do; the filter holds
// for the calling thread and everything it starts afterwards, across exec.
// Only system calls: safe between fork and exec.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace korvane::base::testing {

// O_TMPFILE without O_DIRECTORY: the bit that alone asks for an anonymous file.
inline constexpr unsigned kAnonymousFileFlag = 020000000;

// False where the filter cannot be set (another architecture, or seccomp
// unavailable): the caller skips.
inline bool ForbidAnonymousFiles() {
#if defined(__x86_64__)
  constexpr unsigned kFlagsOfOpenat = offsetof(struct seccomp_data, args[2]);
  constexpr unsigned kFlagsOfOpen = offsetof(struct seccomp_data, args[1]);
  static struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // openat: flags in the third argument (its low 32 bits).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOfOpenat),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kAnonymousFileFlag, 3, 2),
      // open: flags in the second.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOfOpen),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kAnonymousFileFlag, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
  };
  static struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
  return false;
#endif
}

}  // namespace korvane::base::testing
