// The two programs of this component: korvane-install and korvane-uninstall.
// Each takes its arguments after the program name and returns its exit
// status: 0 done, 1 failed (after a rollback where one was due), 2 usage.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::installer {

int RunInstall(const base::Context& ctx, const std::vector<std::string>& args, cli::Reader& in, cli::Writer& out,
               cli::Writer& err);

int RunUninstall(const base::Context& ctx, const std::vector<std::string>& args, cli::Writer& out, cli::Writer& err);

}  // namespace korvane::app::installer
