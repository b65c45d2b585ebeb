// Why serve refuses edges' carriers, written on standard error (under the
// unit, the service's log): the operator learns there why an edge stays out.
//
// Two kinds of refusal, told apart because only one of them is known:
// - a pair directory this hub cannot read (a damaged record or ledger, an
//   owner or mode the reader refuses): a fact about the hub's own files,
//   with its way out. Written once a minute per refused entry, however
//   often its edge dials, and never held back by the other kind;
// - a claim: a carrier whose hello named a pair this hub does not have, or
//   named a pair with an edge key that is not the pair's. Nothing was proven
//   (any holder of one of this hub's edge carrier certificates can send
//   such a hello), so the line says what was claimed and from where, and no
//   more. Once a minute per pair and kind. Claims come in three kinds, each
//   with its own kClaimLinesPerMinute: of a pair this hub does not know, of
//   a pair it had (removed since: its edge needs to pair again), and of a
//   pair it has with another edge key. Made-up pair IDs, however many and
//   from wherever, then never keep out the line of an edge of this hub's
//   own. What a minute held back is counted, by kind, in one line.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/app/common/admission.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::hub {

class refusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kEvery{1};
  static constexpr std::size_t kClaimLinesPerMinute = 10;

  // `had` tells whether this hub has or had a pair of an ID that is not in
  // the pairs directory now (none: it never had any such).
  explicit refusalLog(cli::Writer* out, std::function<Clock::time_point()> now = Clock::now,
                      std::function<bool(std::string_view)> had = nullptr)
      : out_(out), now_(std::move(now)), had_(std::move(had)) {}

  // Called on the admitting threads.
  void Refused(const common::carrierRefusal& refusal);
  // Writes the count of the claims not written one by one, if any; for the
  // end of serving.
  void Flush();

 private:
  enum claimKind { kNotKnown, kHad, kOtherKey, kClaimKinds };
  // What one kind of claim wrote and held back in the current minute.
  struct claimBudget {
    std::size_t lines = 0;
    std::size_t held = 0;
    std::string lastHeldFrom;
  };

  void refusedRecord(const common::carrierRefusal& refusal, Clock::time_point now);
  void claimed(const common::carrierRefusal& refusal, claimKind kind, Clock::time_point now);
  // Under mu_: ends the claims' minute that began at windowStart_ once it
  // has passed, writing its count.
  void rollWindow(Clock::time_point now, bool force);
  void write(const std::string& line);

  cli::Writer* const out_;
  const std::function<Clock::time_point()> now_;
  const std::function<bool(std::string_view)> had_;
  std::mutex mu_;
  // When each refused entry (by path) was last written.
  std::map<std::string, Clock::time_point, std::less<>> records_;
  // When each claim (by kind and pair) was last written.
  std::map<std::string, Clock::time_point, std::less<>> claims_;
  Clock::time_point windowStart_{};
  std::array<claimBudget, kClaimKinds> window_{};
};

}  // namespace korvane::app::hub
