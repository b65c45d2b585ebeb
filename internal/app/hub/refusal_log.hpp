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
//   more. Once a minute per pair and kind, and at most kClaimLinesPerMinute
//   in all; the others of that minute are counted in one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/app/common/admission.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::hub {

class refusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kEvery{1};
  static constexpr std::size_t kClaimLinesPerMinute = 10;

  explicit refusalLog(cli::Writer* out, std::function<Clock::time_point()> now = Clock::now)
      : out_(out), now_(std::move(now)) {}

  // Called on the admitting threads.
  void Refused(const common::carrierRefusal& refusal);
  // Writes the count of the claims not written one by one, if any; for the
  // end of serving.
  void Flush();

 private:
  void refusedRecord(const common::carrierRefusal& refusal, Clock::time_point now);
  void claimed(const common::carrierRefusal& refusal, Clock::time_point now);
  // Under mu_: ends the claims' minute that began at windowStart_ once it
  // has passed, writing its count.
  void rollWindow(Clock::time_point now, bool force);
  void write(const std::string& line);

  cli::Writer* const out_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  // When each refused entry (by path) was last written.
  std::map<std::string, Clock::time_point, std::less<>> records_;
  // When each claim (by kind and pair) was last written.
  std::map<std::string, Clock::time_point, std::less<>> claims_;
  Clock::time_point windowStart_{};
  std::size_t windowLines_ = 0;
  std::size_t windowHeld_ = 0;  // claims of this minute not written one by one
  std::string lastHeldFrom_;
};

}  // namespace korvane::app::hub
