// Test helpers of the EASY tests: a private temporary directory, environment
// variables set for one test, and a runner that answers from a script.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/hub/easy_ssh.hpp"

namespace korvane::app::hub::easytest {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korvane-easy-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path_ = name;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename());
    return names;
  }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) environment variables and puts the old
// values back at the end of the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Checks one case of a table: the wanted value, or without one the wanted
// error text.
template <typename T>
void ExpectOutcome(const base::Result<T>& r, const std::optional<T>& want, std::string_view err) {
  if (want) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, *want);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), err);
  }
}

// A runner that answers from a script and records what it was asked.
class ScriptedRunner final : public easyCommandRunner {
 public:
  using Answer = std::function<base::Result<easyCommandResult>(const easyCommandRequest&)>;
  explicit ScriptedRunner(Answer answer) : answer_(std::move(answer)) {}
  base::Result<easyCommandResult> Run(const base::Context&, const easyCommandRequest& req) override {
    requests.push_back(req);
    return answer_(req);
  }
  std::vector<easyCommandRequest> requests;

 private:
  Answer answer_;
};

}  // namespace korvane::app::hub::easytest
