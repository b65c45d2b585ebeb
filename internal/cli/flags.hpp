// The option parser behind every grammar. Its rules and messages are the ones
// operators see:
//   -name or --name; a value after "=" or as the next argument;
//   boolean options take no separate value (--json, --json=false);
//   parsing stops at the first argument that does not begin with "-" or is
//   exactly "-", or after "--" (which is dropped); the rest are leftovers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::cli {

class FlagSet {
 public:
  // Each option writes into `target`; what `target` holds beforehand is the default.
  void String(std::string name, std::string* target);
  void Bool(std::string name, bool* target);
  void Duration(std::string name, std::chrono::nanoseconds* target);
  // An option whose every value goes to `set`; a failure's text becomes the
  // reason of the invalid-value message.
  void Func(std::string name, std::function<base::Result<void>(std::string_view)> set);

  // Parses `args` and returns the leftovers, or the first failure (plain
  // errors; the grammar turns them into usage errors).
  base::Result<std::vector<std::string>> Parse(std::span<const std::string> args) const;

 private:
  enum class Kind { String, Bool, Duration, Func };
  struct Flag {
    Kind kind;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::chrono::nanoseconds* duration = nullptr;
    std::function<base::Result<void>(std::string_view)> func;
  };
  std::map<std::string, Flag, std::less<>> flags_;
};

// The boolean texts the parser accepts: 1 t T TRUE true True, 0 f F FALSE false False.
base::Result<bool> ParseBool(std::string_view text);

}  // namespace korvane::cli
