// Port ranges are read in base, where the configuration check reaches them
// without the forwarder; the maps keep their names here.
#pragma once

#include "internal/base/port_range.hpp"

namespace korvane::forwarder {

using base::ErrInvalidPortRange;
using base::ErrPortRangeExceeds;
using base::ExpandRange;
using base::ExpandRanges;
using base::kMaxRangePorts;

}  // namespace korvane::forwarder
