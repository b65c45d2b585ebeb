// The activation capsule: the small private JSON file with which the
// installer arms an independent rollback before `network apply` and
// `network commit` may change anything. It names the hub instance, an
// activation generation, the installer process, the kernel boot and a
// rollback deadline given twice (wall time and kernel uptime). Every
// validation reads the capsule, the boot clock, the installer's process
// record and the service manager afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/firewall/rollback_clock.hpp"

namespace korvane::app::hub {

inline constexpr std::string_view kInstallerTransactionsDirectory = "/var/lib/korvane/installer/transactions";
inline constexpr std::int64_t kMaxCapsuleBytes = 16384;
inline constexpr std::chrono::seconds kMaxCapsuleLead{180};

struct validatedNetworkCapsule {
  std::string Generation;
  std::string BootID;
  firewall::Time Deadline{};
  std::int64_t DeadlineUptimeNanos = 0;
};

// The capsule's fields as written, before any check of what they say.
struct networkActivationCapsule {
  std::int64_t Schema = 0;
  std::string Kind, Role, Instance, Generation;
  std::int64_t InstallerPID = 0;
  std::string InstallerStart, BootID;
  std::int64_t Deadline = 0;
  std::int64_t DeadlineUptimeNanos = 0;
  bool TrialStarted = false;
  bool HasSnapshot = false;
};

// One strict JSON document of the capsule's members.
base::Result<networkActivationCapsule> decodeNetworkActivationCapsule(std::string_view bytes);

// "/var/lib/korvane/installer/transactions/<node name>/activation.json".
std::string networkActivationCapsulePath(std::string_view nodeName);

// The capsule at `path` for `nodeName`: format, armed state (trial flag, a
// live deadline at most 180 s ahead on both clocks, this boot), clock
// coherence, the expected generation if given, a live installer process
// (for commit: this process's parent), and the service units. The clocks
// are read as one moment (`wall` and the boot clock) once the capsule is
// read.
base::Result<validatedNetworkCapsule> validateNetworkActivationCapsule(std::string_view path, std::string_view nodeName,
                                                                       const std::optional<std::string>& expectedGeneration,
                                                                       bool trialStarted, bool apply,
                                                                       const firewall::WallClock& wall);

// The rollback time `network apply` gives the transaction: the capsule's
// deadline moved by how far the wall clock drifted from uptime since the
// capsule was written, and never later than the deadline itself.
base::Result<firewall::Time> rollbackBound(const validatedNetworkCapsule& capsule, const firewall::WallClock& wall);

bool networkCapsuleClocksCoherent(firewall::Time deadline, std::int64_t deadlineUptimeNanos, firewall::Time now,
                                  std::int64_t uptimeNow);

}  // namespace korvane::app::hub
