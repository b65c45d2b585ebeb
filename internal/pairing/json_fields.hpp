// Field readers and writers shared by the pairing records (bundle claims,
// exchange messages, token records).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::pairing {

// Takes a text member into `out`; an absent member leaves `out` as it is.
base::Result<void> TakeText(base::StrictObject& obj, std::string_view key, std::string& out);

// Takes a list of texts (null or absent: left empty).
base::Result<void> TakeTextList(base::StrictObject& obj, std::string_view key, std::vector<std::string>& out);

// Writes a list of texts; an empty list is written as null.
void WriteTextList(base::JsonWriter& w, const std::vector<std::string>& list);

}  // namespace korvane::pairing
