// Entry of korvane-uninstall.
#include <csignal>
#include <string>
#include <vector>

#include "internal/app/installer/programs.hpp"
#include "internal/cli/io.hpp"
#include "internal/cli/root_context.hpp"

int main(int argc, char** argv) {
  // With the signal ignored, writing to a closed pipe fails with EPIPE instead of killing the
  // process partway through the run.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  {
    // The inner scope destroys the writers and then the context before main returns the code.
    korvane::cli::RootContext root;
    korvane::cli::FdWriter out(1);
    korvane::cli::FdWriter err(2);
    code = korvane::app::installer::RunUninstall(root.Context(), args, out, err);
  }
  return code;
}
