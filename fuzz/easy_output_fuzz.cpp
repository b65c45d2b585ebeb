// What EASY reads from the remote side: `ssh-keyscan`'s host keys and the
// discovery probe's answer. The first byte picks the reader.
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/hub/easy.hpp"
#include "internal/app/hub/easy_ssh.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(easy_output) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)app::hub::parseEasyHostKeys(text);
  } else {
    (void)app::hub::sanitizeEasyDiscovery(text);
  }
  return 0;
}
