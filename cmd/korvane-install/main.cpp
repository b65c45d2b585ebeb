// Entry of korvane-install: runs the installation under a root context that
// SIGINT and SIGTERM end (an activation then rolls back), and exits with its code.
#include <csignal>
#include <string>
#include <vector>

#include "internal/app/installer/programs.hpp"
#include "internal/cli/io.hpp"
#include "internal/cli/root_context.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  {
    korvane::cli::RootContext root;
    korvane::cli::FdReader in(0, root.Context());
    korvane::cli::FdWriter out(1);
    korvane::cli::FdWriter err(2);
    code = korvane::app::installer::RunInstall(root.Context(), args, in, out, err);
  }
  return code;
}
