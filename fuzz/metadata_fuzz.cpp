// Open metadata and close information: whatever decodes encodes again and
// decodes to the same value.
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "internal/protocol/metadata.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(metadata) {
  const base::ByteView bytes(data, size);
  if (auto meta = protocol::DecodeOpenMetadata(bytes)) {
    // Encoding may refuse decoded metadata without aborting; only a successful encoding has to
    // decode back to an equal value.
    auto again = protocol::EncodeOpenMetadata(*meta);
    if (again) {
      auto back = protocol::DecodeOpenMetadata(*again);
      if (!back || !(*back == *meta)) std::abort();
    }
  }
  // The same bytes are tried here whatever the first decoder said. Unlike open metadata, close
  // information that decodes must also encode.
  if (auto info = protocol::DecodeCloseInfo(bytes)) {
    auto again = protocol::EncodeCloseInfo(info->Code, info->Message);
    if (!again) std::abort();
    auto back = protocol::DecodeCloseInfo(*again);
    if (!back || back->Code != info->Code || back->Message != info->Message) std::abort();
  }
  return 0;
}
