// The transaction journal as every network command reads it back, a legacy
// journal's migration included, and the journal it writes from the result.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/firewall/journal.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(network_journal) {
  auto entry = firewall::DecodeJournal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  if (!firewall::validateJournal(*entry)) return 0;
  // What a later run writes from an accepted journal must be accepted again.
  auto again = firewall::DecodeJournal(firewall::EncodeJournalEntry(*entry));
  if (!again || !firewall::validateJournal(*again)) std::abort();
  return 0;
}
