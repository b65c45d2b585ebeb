// PEM text encoding (RFC 7468) of the few block types the node files carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/text.hpp"

namespace korvane::identity {

struct PemBlock {
  std::string type;
  base::Bytes body;
  // Everything after the block's end line.
  std::string_view rest;
};

// The first well-formed block of `text`; text before it is skipped. Blocks
// with headers are not well formed here: no file of ours carries them.
std::optional<PemBlock> DecodePEM(std::string_view text);

// One block of `type` with its body in 64-column standard Base64.
std::string EncodePEM(std::string_view type, base::ByteView body);

// True when `s` holds nothing but blanks, tabs and line breaks.
bool OnlyWhiteSpace(std::string_view s);

}  // namespace korvane::identity
