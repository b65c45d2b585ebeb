/*
 * Reads and writes PEM blocks. DecodePEM looks for a begin marker at the start of a line and hands
 * the text from there to decodeAt, which collects Base64 up to the matching end line; a candidate
 * that fails only moves the search on. EncodePEM builds the same layout from the same markers.
 */
#include "internal/identity/pem.hpp"

#include "internal/base/crypto.hpp"

namespace korvane::identity {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits off one line; the line is returned without its break and without
// trailing blanks, `text` is left after the break.
std::string_view takeLine(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  return line;
}

std::optional<PemBlock> decodeAt(std::string_view text) {
  std::string_view line = takeLine(text);
  line.remove_prefix(kBegin.size());
  if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) return std::nullopt;
  std::string type(line.substr(0, line.size() - kDashes.size()));

  std::string body;
  for (;;) {
    // Checked before a line is taken, so an end line without a final line break still closes the
    // block, while text that runs out earlier yields nothing.
    if (text.empty()) return std::nullopt;
    std::string_view next = takeLine(text);
    if (next.starts_with(kEnd)) {
      std::string_view endType = next.substr(kEnd.size());
      if (endType.size() < kDashes.size() || endType.substr(endType.size() - kDashes.size()) != kDashes) {
        return std::nullopt;
      }
      if (endType.substr(0, endType.size() - kDashes.size()) != type) return std::nullopt;
      break;
    }
    // A colon is not in the Base64 alphabet; it marks a header line.
    if (next.find(':') != std::string_view::npos) return std::nullopt;
    for (char c : next) {
      if (!isSpace(c)) body.push_back(c);
    }
  }
  auto decoded = base::DecodeBase64Std(body);
  if (!decoded) return std::nullopt;
  return PemBlock{std::move(type), std::move(*decoded), text};
}

}  // namespace

std::optional<PemBlock> DecodePEM(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = text.find(kBegin, pos);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') {
      if (auto block = decodeAt(text.substr(at))) return block;
    }
    // Continues just after this marker, not after the failed block, so a complete block following
    // one that lost its end line is still found.
    pos = at + kBegin.size();
  }
  return std::nullopt;
}

std::string EncodePEM(std::string_view type, base::ByteView body) {
  std::string b64 = base::EncodeBase64Std(body);
  std::string out;
  // The markers and their line breaks take 32 bytes and a last short line one more, so 40 is
  // enough and out never reallocates, which would leave a freed copy of the body behind.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  base::Wipe(b64);  // the body may be a private key
  return out;
}

bool OnlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace korvane::identity
