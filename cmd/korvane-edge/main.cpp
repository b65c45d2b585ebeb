// Entry of korvane-edge: runs one command under a root context that SIGINT and
// SIGTERM end, and exits with the runner's code.
#include <csignal>
#include <string>
#include <vector>

#include "internal/app/edge/run.hpp"
#include "internal/cli/io.hpp"
#include "internal/cli/root_context.hpp"

int main(int argc, char** argv) {
  // A closed output pipe is reported as a write error, not by a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  {
    korvane::cli::RootContext root;
    korvane::cli::FdReader in(0, root.Context());
    korvane::cli::FdWriter out(1);
    korvane::cli::FdWriter err(2);
    code = korvane::app::edge::Run(root.Context(), args, &in, &out, &err);
  }
  return code;
}
