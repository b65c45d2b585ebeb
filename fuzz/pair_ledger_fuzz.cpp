// A pair's ledger and the hub's pair sequence file as the hub reads them back
// (a file another hand may have edited): decoded strictly, a repeated member
// refused; what is accepted is written again as it was read.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/private_files.hpp"

using namespace korvane;

namespace {

// Reads `text` as the private JSON reads read `Record`; none when refused.
template <typename Record>
std::optional<Record> readAs(std::string_view text) {
  std::optional<Record> out;
  auto read = app::common::DecodePrivateJSON(text, [&](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = Record::Decode(v);
    if (!decoded) return base::Fail(decoded.error());
    out = std::move(*decoded);
    return {};
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace

KORVANE_FUZZ_TARGET(pair_ledger) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ledger = readAs<app::common::pairLedger>(text)) {
    if (ledger->Sequence > app::common::kMaxPairPlace) std::abort();
    // A ledger is checked against its record: its policy's hash, when the
    // policy is canonical, is what binds them.
    app::common::storedPairMetadata record;
    record.PairID = ledger->PairID;
    if (auto hash = pairing::ForwardingPolicyHash(ledger->ForwardingPolicy)) record.ForwardingPolicyHash = *hash;
    const bool valid = app::common::validatePairLedger(record, *ledger).has_value();
    if (valid) {
      auto again = readAs<app::common::pairLedger>(ledger->Encode());
      if (!again || again->Encode() != ledger->Encode() || !app::common::validatePairLedger(record, *again)) {
        std::abort();
      }
    }
  }
  if (auto sequence = readAs<app::common::pairSequenceRecord>(text)) {
    if (sequence->Last > app::common::kMaxPairPlace) std::abort();
    auto again = readAs<app::common::pairSequenceRecord>(sequence->Encode());
    if (!again || again->Last != sequence->Last) {
      std::abort();
    }
  }
  return 0;
}
