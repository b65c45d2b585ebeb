/*
 * Turns the calling thread's OpenSSL error queue into one error value and empties it, so that old
 * entries are not blamed for a later failure.
 */
#include "internal/identity/openssl_error.hpp"

#include <string>

#include <openssl/err.h>

namespace korvane::identity {

base::Error OpenSSLError(std::string_view what) {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return base::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(first, buf, sizeof(buf));
  // Can be null for a code without a known reason; the generic text in buf then stands in.
  const char* reason = ERR_reason_error_string(first);
  return base::Error(std::string(what) + ": " + (reason != nullptr ? reason : buf));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

}  // namespace korvane::identity
