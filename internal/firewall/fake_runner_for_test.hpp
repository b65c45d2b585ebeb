// Test doubles for the network transaction: an in-memory kernel holding the
// full-port plan's three kinds of object (policy rule, route table, nft
// table), and runners over it with chosen capabilities.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/firewall/full_port.hpp"
#include "internal/firewall/nft_grammar.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"
#include "internal/firewall/runner.hpp"
#include "internal/firewall/transaction.hpp"

namespace korvane::firewall::testing {

// The object an apply command creates: its key and the identity that makes it "ours".
inline std::optional<std::pair<std::string, std::string>> objectOf(const Command& apply) {
  if (apply.Tool != "nft" && (apply.Args.size() != 9 || apply.Args[2] != "add")) return std::nullopt;
  if (apply.Tool == "ip" && apply.Args[1] == "rule") {
    return std::pair{"rule:" + apply.Args[4], apply.Args[6] + "/" + apply.Args[8]};
  }
  if (apply.Tool == "ip" && apply.Args[1] == "route") {
    return std::pair{"route:" + apply.Args[8], std::string("local-default")};
  }
  if (apply.Tool == "nft" && !apply.Stdin.empty()) {
    if (auto table = nftApplyTable(apply.Stdin)) return std::pair{"table:" + *table, apply.Stdin};
  }
  return std::nullopt;
}

class FakeKernel {
 public:
  std::map<std::string, std::string> objects;
  std::vector<std::string> log;  // every command run, "tool arg arg ..."
  std::vector<bool> legacyDeletes;  // RunOptions::LegacyDelete of each run
  // Called before each run with its index; may change `objects` or fail the run.
  std::function<std::optional<base::Error>(const Command&, std::size_t)> beforeRun;
  std::mutex mu;

  // The objects, read under the lock (for reads while a timer thread may run).
  std::map<std::string, std::string> snapshot() {
    std::lock_guard lock(mu);
    return objects;
  }

  base::Result<void> run(const Command& c, RunOptions options) {
    std::lock_guard lock(mu);
    std::string line = c.Tool;
    for (const auto& a : c.Args) line += " " + a;
    const std::size_t index = log.size();
    log.push_back(line);
    legacyDeletes.push_back(options.LegacyDelete);
    if (beforeRun) {
      if (auto err = beforeRun(c, index)) return base::Fail(*err);
    }
    const auto& a = c.Args;
    auto occupied = [&] {
      return base::Fail(base::Wrapf(ErrNetworkResourceAlreadyExists, "{}: {} ownership boundary is occupied",
                                    ErrNetworkResourceAlreadyExists, c.Tool));
    };
    if (c.Expectation == "empty") {
      const std::string key = (a[1] == "rule" ? "rule:" : "route:") + a[4];
      if (objects.count(key)) return occupied();
      return {};
    }
    if (c.Expectation == "not_found") {
      if (objects.count("table:" + a[3])) return occupied();
      return {};
    }
    if (c.Tool == "nft" && a.size() == 3) return {};  // nft -c -f -
    if (auto object = objectOf(c)) {
      if (objects.count(object->first)) {
        return base::Fail(base::Wrapf(ErrNetworkResourceAlreadyExists, "{}: {} add collided",
                                      ErrNetworkResourceAlreadyExists, c.Tool));
      }
      objects[object->first] = object->second;
      return {};
    }
    if (c.Tool == "ip" && a.size() == 9 && a[2] == "del") {
      objects.erase((a[1] == "rule" ? "rule:" + a[4] : "route:" + a[8]));
      return {};
    }
    if (c.Tool == "nft" && a.size() == 4 && a[0] == "delete") {
      objects.erase("table:" + a[3]);
      return {};
    }
    return base::Fail(base::Error("fake kernel: unsupported command " + line));
  }

  ResourceState inspect(const Operation& op) {
    std::lock_guard lock(mu);
    auto object = objectOf(op.Apply.at(0));
    auto it = objects.find(object->first);
    if (it == objects.end()) return ResourceAbsent;
    return it->second == object->second ? ResourceExact : ResourceConflict;
  }
};

// Only Run: rollback commands run blindly, unconfirmed operations are refused.
class BlindRunner : public Runner {
 public:
  explicit BlindRunner(FakeKernel& k) : kernel(k) {}
  base::Result<void> Run(const base::Context&, const Command& c, RunOptions o) override { return kernel.run(c, o); }
  FakeKernel& kernel;
};

// Every capability, no production marker.
class InspectingRunner : public BlindRunner, public Inspector, public OperationInspector, public PreflightInspector {
 public:
  using BlindRunner::BlindRunner;
  std::function<std::optional<base::Error>()> inspectFailure;
  base::Result<ResourceState> Inspect(const base::Context&, const Plan& plan) override {
    if (inspectFailure) {
      if (auto err = inspectFailure()) return base::Fail(*err);
    }
    bool exact = true, absent = true;
    for (const Operation& op : plan.Operations) {
      const ResourceState s = kernel.inspect(op);
      if (s == ResourceConflict) return ResourceConflict;
      exact = exact && s == ResourceExact;
      absent = absent && s == ResourceAbsent;
    }
    return exact ? ResourceExact : absent ? ResourceAbsent : ResourceConflict;
  }
  base::Result<ResourceState> InspectOperation(const base::Context&, const Operation& op) override {
    return kernel.inspect(op);
  }
  base::Result<void> Preflight(const base::Context& ctx, const Plan& plan) override {
    auto s = Inspect(ctx, plan);
    if (!s) return base::Fail(s.error());
    if (*s != ResourceAbsent) return base::Fail(base::Errorf("fake preflight found state {}", static_cast<int>(*s)));
    return {};
  }
};

}  // namespace korvane::firewall::testing
