// The payloads with structure: open metadata (JSON) and close information.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

namespace korvane::protocol {

inline constexpr std::size_t kMaxOpenMetadataBytes = 8192;
inline constexpr std::size_t kMaxCloseMessageBytes = 1024;

struct OpenMetadata {
  // "tcp" makes a byte stream; "udp" and "l3" make datagram streams.
  std::string Network;
  std::string TargetHost;
  std::uint16_t TargetPort = 0;
  std::string MapID;
  std::map<std::string, std::string> Metadata;

  // The first violation, if any.
  base::Result<void> Validate() const;
  bool operator==(const OpenMetadata&) const = default;
};

base::Result<base::Bytes> EncodeOpenMetadata(const OpenMetadata& m);
base::Result<OpenMetadata> DecodeOpenMetadata(base::ByteView payload);

struct CloseInfo {
  std::uint16_t Code = 0;
  std::string Message;
};

base::Result<base::Bytes> EncodeCloseInfo(std::uint16_t code, std::string_view message);
base::Result<CloseInfo> DecodeCloseInfo(base::ByteView payload);

}  // namespace korvane::protocol
