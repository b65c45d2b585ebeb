/*
 * Builds immutable trees of shared error nodes and searches them. Wrapping or joining allocates a
 * new node that points at the existing ones, so copies of an Error share its node and a search can
 * compare addresses instead of text. WithDetail and WrapPrefix only compose the text and leave the
 * linking to Wrap.
 */
#include "internal/base/error.hpp"

namespace korvane::base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}})) {}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::vector<Error> Error::Joined() const {
  std::vector<Error> out;
  for (const auto& n : node_->joined) out.push_back(Error(n));
  return out;
}

Error Wrap(Error cause, std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(cause.node_), {}}));
}

Error WithDetail(const Error& sentinel, std::string_view detail) {
  return Wrap(sentinel, fmt::format("{}: {}", sentinel.Message(), detail));
}

Error WrapPrefix(std::string_view prefix, const Error& cause) {
  return Wrap(cause, fmt::format("{}: {}", prefix, cause.Message()));
}

std::optional<Error> Join(std::vector<std::optional<Error>> errs) {
  std::vector<std::shared_ptr<const Error::Node>> members;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    // Tests the members, not the text, so a first member with an empty message still gets its
    // separator.
    if (!members.empty()) text += '\n';
    text += e->Message();
    // Comes after Message(), which needs the node that this move takes away.
    members.push_back(std::move(e->node_));
  }
  if (members.empty()) return std::nullopt;
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr, std::move(members)}));
}

namespace {
// Error::Node is private, so the type is deduced from the pointers that the friend Is() passes in.
template <typename Node>
bool isNode(const Node* n, const Node* target) {
  if (n == nullptr) return false;
  if (n == target) return true;
  if (isNode(n->cause.get(), target)) return true;
  for (const auto& m : n->joined) {
    if (isNode(m.get(), target)) return true;
  }
  return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) { return isNode(err.node_.get(), target.node_.get()); }

const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrShortWrite("short write");
const Error ErrShortBuffer("short buffer");
const Error ErrClosedPipe("io: read/write on closed pipe");
const Error ErrIOTimeout("i/o timeout");

}  // namespace korvane::base
