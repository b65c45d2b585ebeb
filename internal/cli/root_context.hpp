// The root cancellation context of a program run, ended by SIGINT or SIGTERM.
#pragma once

#include <memory>

#include "internal/base/context.hpp"

namespace korvane::cli {

// Catches SIGINT and SIGTERM for as long as it lives and ends its context on
// the first of them; later ones are absorbed. One per process.
//
// The signal handler only writes to a pipe; a watcher thread turns that into
// the cancellation (which runs hooks and takes locks, so it cannot run in the
// handler). The signal mask is left alone, so programs started by commands
// inherit an ordinary mask, and caught signals revert to their defaults there.
// The watcher holds no capabilities: it drops its own set when it starts, so
// a later capability drop on the main thread still leaves no thread with
// privileges.
class RootContext {
 public:
  RootContext();
  ~RootContext();
  RootContext(const RootContext&) = delete;
  RootContext& operator=(const RootContext&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  struct Watcher;
  base::Context ctx_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace korvane::cli
