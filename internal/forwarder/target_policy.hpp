// The target allow-list is base's, where the configuration check reaches it
// without the forwarder; the edge's stream handler keeps its names here.
#pragma once

#include "internal/base/target_policy.hpp"

namespace korvane::forwarder {

using base::NewTargetPolicy;
using base::TargetPolicy;
using base::targetAddress;

}  // namespace korvane::forwarder
