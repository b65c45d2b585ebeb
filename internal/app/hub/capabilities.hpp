// The network capabilities of `serve`. Full-port forwarding opens
// transparent-proxy sockets, which only a process holding CAP_NET_ADMIN and
// CAP_NET_RAW may; serve checks CAP_NET_RAW before opening anything, opens
// those sockets, and then gives up every capability but CAP_NET_BIND_SERVICE
// on every thread of the process before it opens a carrier listener.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::hub {

inline constexpr unsigned kCapNetBindService = 10;
inline constexpr unsigned kCapNetAdmin = 12;
inline constexpr unsigned kCapNetRaw = 13;

// Only in full_port mode: CAP_NET_RAW must be in the effective set (read
// from /proc/self/status). Other modes read nothing.
base::Result<void> preflightHubServe(const config::Config& cfg);

// Decides from the text of a process status file.
base::Result<void> requireNetRawCapability(std::string_view status);

// Clears the ambient set and sets effective = permitted = the old permitted
// set masked to CAP_NET_BIND_SERVICE, inheritable = none, on every thread of
// the process, then verifies the calling thread and every task listed in
// /proc/self/task: CapEff and CapPrm hold at most CAP_NET_BIND_SERVICE, CapInh
// and CapAmb nothing.
//
// Linux keeps capabilities per thread, and the system call changes only the
// caller's. Every other thread is made to change its own: a real-time signal
// whose handler makes the same two calls, sent to each thread in turn and
// waited for. Threads that start later inherit the dropped sets from the
// thread that starts them.
base::Result<void> dropRuntimeNetworkCapabilities();

// The checks of the last step over the text of one task's status file.
// "" when the task holds nothing it must not, else what it holds.
std::string capabilitiesBeyondBindService(std::string_view status);

}  // namespace korvane::app::hub
