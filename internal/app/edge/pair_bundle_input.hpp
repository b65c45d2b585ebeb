// Reading a pair bundle on the edge: the secret line from standard input
// (hidden at a terminal) and the verified, validated claims it carries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cli/io.hpp"
#include "internal/pairing/bundle.hpp"

namespace korvane::app::edge {

// Verifies the bundle text (surrounding white space already removed) with
// the hub key it carries and validates its claims at `now`. No side effects.
base::Result<pairing::BundleClaims> ParseBundle(std::string_view text, std::chrono::system_clock::time_point now);

// One line of secret input, surrounding white space removed. At a terminal
// nothing typed is echoed and no prompt is written; elsewhere only the first
// line counts.
base::Result<std::string> ReadLineHidden(cli::Reader& input);

}  // namespace korvane::app::edge
