#include "internal/app/hub/refusal_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/app/common/stored_pair.hpp"
#include "internal/base/text.hpp"

namespace korvane::app::hub {

namespace {

// Entries kept for the once-a-minute rule; beyond them the oldest go.
constexpr std::size_t kMaxTracked = 4096;

// A remote address as the line shows it: an address as it is, anything else
// (a web request's peer text) quoted and cut short.
std::string shownRemote(std::string_view remote) {
  constexpr std::size_t kMax = 96;
  const bool plain = !remote.empty() && remote.size() <= kMax && std::all_of(remote.begin(), remote.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
           c == '[' || c == ']';
  });
  if (plain) return std::string(remote);
  return base::Quote(remote.substr(0, kMax));
}

// Forgets what was written a minute or more ago; true when `key` may be
// written now.
bool due(std::map<std::string, refusalLog::Clock::time_point, std::less<>>& last, const std::string& key,
         refusalLog::Clock::time_point now) {
  if (auto it = last.find(key); it != last.end() && now - it->second < refusalLog::kEvery) return false;
  if (last.size() >= kMaxTracked) std::erase_if(last, [&](const auto& e) { return now - e.second >= refusalLog::kEvery; });
  if (last.size() < kMaxTracked) last.insert_or_assign(key, now);
  return true;
}

}  // namespace

void refusalLog::Refused(const common::carrierRefusal& refusal) {
  const auto now = now_();
  if (refusal.Record && refusal.Record->Fault != common::pairFault::Missing) {
    std::lock_guard lock(mu_);
    refusedRecord(refusal, now);
    return;
  }
  // Asked before the lock: it may look at what the hub knows.
  const claimKind kind = !refusal.Record                        ? kOtherKey
                         : had_ != nullptr && had_(refusal.PairID) ? kHad
                                                                  : kNotKnown;
  std::lock_guard lock(mu_);
  claimed(refusal, kind, now);
}

void refusalLog::refusedRecord(const common::carrierRefusal& refusal, Clock::time_point now) {
  const auto& why = *refusal.Record;
  // Keyed by the entry refused: a pairs root the reader refuses is one entry
  // whatever pair a hello names. Past the bound of tracked entries the line
  // is written anyway: it is never held back.
  if (!due(records_, why.Path, now)) return;
  write(fmt::format("Warning: a carrier of pair {} was refused: {}: {}\n", base::Quote(refusal.PairID),
                    why.Named.Message(), why.WayOut));
}

void refusalLog::claimed(const common::carrierRefusal& refusal, claimKind kind, Clock::time_point now) {
  rollWindow(now, false);
  const bool unknownPair = kind != kOtherKey;
  const std::string key = std::string(unknownPair ? "unknown " : "key ") + refusal.PairID;
  if (auto it = claims_.find(key); it != claims_.end() && now - it->second < kEvery) return;
  auto& budget = window_[kind];
  if (budget.lines >= kClaimLinesPerMinute) {
    ++budget.held;
    budget.lastHeldFrom = refusal.Remote;
    return;
  }
  if (!due(claims_, key, now)) return;
  ++budget.lines;
  if (unknownPair) {
    write(fmt::format("Warning: a carrier from {} claimed pair {}, which this hub does not have (removed, or made on "
                      "another hub): refused; if it is an edge of yours, pair it again ({})\n",
                      shownRemote(refusal.Remote), base::Quote(refusal.PairID), common::kPairAgainSteps));
  } else {
    write(fmt::format("Warning: a carrier from {} claimed pair {} with an edge key that is not the pair's: refused "
                      "before any proof\n",
                      shownRemote(refusal.Remote), base::Quote(refusal.PairID)));
  }
}

void refusalLog::rollWindow(Clock::time_point now, bool force) {
  if (!force && now - windowStart_ < kEvery) return;
  static constexpr std::array<std::string_view, kClaimKinds> kKindText = {
      "claiming pairs this hub does not know",
      "claiming pairs this hub had and has no more",
      "claiming pairs of this hub with edge keys that are not the pairs'",
  };
  std::size_t held = 0;
  std::string counts;
  for (std::size_t k = 0; k < kClaimKinds; ++k) {
    const auto& b = window_[k];
    if (b.held == 0) continue;
    held += b.held;
    counts += fmt::format("{}{} {} (the last from {})", counts.empty() ? "" : ", ", b.held, kKindText[k],
                          shownRemote(b.lastHeldFrom));
  }
  if (held > 0) {
    write(fmt::format("Warning: {} more carrier(s) were refused in the last minute without a line each: {}; at most {} "
                      "lines a minute are written of each kind of claim\n",
                      held, counts, kClaimLinesPerMinute));
  }
  windowStart_ = now;
  window_ = {};
}

void refusalLog::Flush() {
  std::lock_guard lock(mu_);
  rollWindow(now_(), true);
}

void refusalLog::write(const std::string& line) { (void)out_->Write(line); }

}  // namespace korvane::app::hub
