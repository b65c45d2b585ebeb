/*
 * Turns an argument list into writes through pointers that the caller registered beforehand.
 * Registration fills a map from option name to kind and target; Parse then walks the arguments
 * from left to right, looks up each name and stores its value at once. Targets written before a
 * failure therefore keep their new values. The targets are raw pointers, so they must still be
 * alive when Parse runs.
 */
#include "internal/cli/flags.hpp"

#include "internal/base/text.hpp"

namespace korvane::cli {

namespace {
// The reason the parser gives for a boolean or duration text it cannot read.
constexpr std::string_view kParseError = "parse error";
}  // namespace

base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return base::Fail(base::Error(std::string(kParseError)));
}

void FlagSet::String(std::string name, std::string* target) {
  Flag f{};
  f.kind = Kind::String;
  f.str = target;
  // Assigning through operator[] means that registering a name a second time replaces the earlier
  // kind and target.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Bool(std::string name, bool* target) {
  Flag f{};
  f.kind = Kind::Bool;
  f.boolean = target;
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target) {
  Flag f{};
  f.kind = Kind::Duration;
  f.duration = target;
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Func(std::string name, std::function<base::Result<void>(std::string_view)> set) {
  Flag f{};
  f.kind = Kind::Func;
  f.func = std::move(set);
  flags_[std::move(name)] = std::move(f);
}

base::Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) const {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // "---x" leaves "-x" here and "--=x" leaves "=x"; both are refused, while "-x" and "--x" both
    // leave "x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Fail(base::Errorf("bad flag syntax: {}", arg));
    }
    // The index moves past the option before its value is handled, so below it already points at a
    // possible separate value.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "--a=b=c" gives the name "a" and the value "b=c". "--a="
    // counts as having a value, an empty one, and takes no further argument.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not registered, so a grammar may define its own "h" or
      // "help".
      if (name == "help" || name == "h") return base::Fail(base::Error("flag: help requested"));
      return base::Fail(base::Errorf("flag provided but not defined: -{}", name));
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::Bool) {
      if (!hasValue) {
        *flag.boolean = true;
        // The next argument is not looked at: in "--json false" the word "false" becomes the first
        // leftover.
        continue;
      }
      auto b = ParseBool(value);
      if (!b) {
        return base::Fail(base::Errorf("invalid boolean value {} for -{}: {}", base::Quote(value), name, b.error()));
      }
      *flag.boolean = *b;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return base::Fail(base::Errorf("flag needs an argument: -{}", name));
      // The next argument is taken even when it begins with "-": "--config --json" stores "--json"
      // as the path.
      value = args[i++];
    }
    auto invalid = [&](const base::Error& reason) {
      return base::Fail(base::Errorf("invalid value {} for flag -{}: {}", base::Quote(value), name, reason));
    };
    switch (flag.kind) {
      case Kind::String:
        *flag.str = std::string(value);
        break;
      case Kind::Duration: {
        auto d = base::ParseDuration(value);
        if (!d) return invalid(base::Error(std::string(kParseError)));
        *flag.duration = *d;
        break;
      }
      case Kind::Func:
        if (auto r = flag.func(value); !r) return invalid(r.error());
        break;
      case Kind::Bool:
        break;
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace korvane::cli
