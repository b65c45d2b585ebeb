// Error values shared by every component.
//
// An Error carries its full message text, an optional wrapped cause, and an
// optional list of joined errors. Identity is the allocation: a sentinel is
// an Error created once (usually a global), and Is(err, sentinel) walks the
// whole tree of causes and joined members looking for that allocation.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvane::base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // The full message text, causes included.
  const std::string& Message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;
  // Members of a joined error (empty for an ordinary error).
  std::vector<Error> Joined() const;

  // Same identity (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  friend Error Wrap(Error cause, std::string text);
  friend std::optional<Error> Join(std::vector<std::optional<Error>> errs);
  friend bool Is(const Error& err, const Error& target);
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new error whose text is `text` and whose cause is `cause`; the cause stays
// testable by identity. `text` is the complete message (the caller places the
// cause's text in it where the message format says so).
Error Wrap(Error cause, std::string text);

// "%w: detail" — the common form of a sentinel with a detail.
Error WithDetail(const Error& sentinel, std::string_view detail);
// "prefix: %w".
Error WrapPrefix(std::string_view prefix, const Error& cause);

// fmt-formatted error without and with a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// Joins errors: absent members are dropped; none left gives nullopt; one or
// more give an error whose text is the members' texts separated by "\n" and
// whose members all stay testable by identity.
std::optional<Error> Join(std::vector<std::optional<Error>> errs);

// True when `err` or anything it wraps or joins has the identity of `target`.
bool Is(const Error& err, const Error& target);

// Conditions that stream-oriented code passes through unchanged.
extern const Error ErrEOF;            // "EOF": a clean end of stream
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": ended inside a unit
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrShortBuffer;    // "short buffer"
extern const Error ErrClosedPipe;     // "io: read/write on closed pipe"
// An operation on a byte stream outlived its deadline, or a write made no
// progress for its timeout, at whichever layer of a stack of streams it was.
extern const Error ErrIOTimeout;      // "i/o timeout"

}  // namespace korvane::base

template <>
struct fmt::formatter<korvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const korvane::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
