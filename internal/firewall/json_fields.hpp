// Reading the network records' JSON: one document with its trailing-data
// check, and the members the plan, the journals and the activation capsule
// are made of. An absent (or null) member leaves the field at its zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::firewall {

// Exactly one JSON value: `trailing` when anything but white space follows
// it, `malformed` for any other syntax error.
base::Result<nlohmann::ordered_json> parseOneJSONDocument(std::string_view text, const base::Error& malformed,
                                                          const base::Error& trailing);

base::Result<void> takeText(base::StrictObject& obj, std::string_view key, std::string& out);
base::Result<void> takeInt(base::StrictObject& obj, std::string_view key, std::int64_t& out);
base::Result<void> takeBool(base::StrictObject& obj, std::string_view key, bool& out);
base::Result<void> takeTime(base::StrictObject& obj, std::string_view key, Time& out);
base::Result<void> takePlan(base::StrictObject& obj, std::string_view key, Plan& out);

}  // namespace korvane::firewall
