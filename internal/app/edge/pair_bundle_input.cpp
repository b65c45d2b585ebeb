/*
 * Turns the text of a pair bundle into claims the caller can use, and reads that text without
 * showing it. ParseBundle strips the prefix, decodes the envelope, peeks at the unverified claims
 * for the hub key, verifies the envelope with that key and only then checks the claims against the
 * clock. ReadLineHidden takes one path for a terminal and another for pipes and files, both with a
 * size limit. The text carries a secret, so working copies are wiped as soon as they have served.
 */
#include "internal/app/edge/pair_bundle_input.hpp"

#include <termios.h>
#include <unistd.h>


#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/credential/envelope.hpp"

namespace korvane::app::edge {

namespace {

constexpr std::size_t kMaxLine = pairing::kMaxBundleText;

base::Error tooLarge() { return base::Error("pair bundle is too large"); }

// Reads the claims out of an envelope without verifying it, only to learn
// which key verifies it.
base::Result<pairing::BundleClaims> peekClaims(std::string_view envelope) {
  const base::Error invalidEnvelope("pair bundle envelope is invalid");
  const base::Error invalidPayload("pair bundle payload is invalid");
  auto v = base::ParseJSON(envelope);
  if (!v || !v->is_object()) return base::Fail(invalidEnvelope);
  auto version = v->find("v");
  auto domain = v->find("domain");
  // Each type is tested before its value is read, because get throws on a JSON value of another
  // type.
  if (version == v->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      domain == v->end() || !domain->is_string() || domain->get<std::string>() != credential::kDomainPairBundle) {
    return base::Fail(invalidEnvelope);
  }
  auto payloadText = v->find("payload");
  // A missing or null payload goes on as empty text; a number, list or object here already fails
  // the envelope.
  if (payloadText != v->end() && !payloadText->is_string() && !payloadText->is_null()) {
    return base::Fail(invalidEnvelope);
  }
  std::string encoded = payloadText != v->end() && payloadText->is_string() ? payloadText->get<std::string>() : "";
  auto payload = base::DecodeBase64URL(encoded);
  if (!payload || payload->size() > pairing::kMaxBundleText) return base::Fail(invalidPayload);
  auto claimsJSON = base::ParseJSON(base::AsText(*payload));
  base::Wipe(*payload);
  if (!claimsJSON) return base::Fail(invalidPayload);
  // A lenient read is enough, as these claims only supply the key. The ones ParseBundle returns
  // are filled in by the verification.
  auto claims = pairing::BundleClaims::ReadJSONLenient(*claimsJSON);
  if (!claims) return base::Fail(invalidPayload);
  return claims;
}

// Echo off for the hidden line; restored on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // If the mode cannot be read, active_ stays false and the destructor leaves the terminal
    // alone, since saved_ holds nothing to restore.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    // ECHONL has to go too: in line mode it echoes the newline even while ECHO is off.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Line mode stays on so that the terminal still handles backspace before the text arrives.
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH also discards input typed but not yet read, so text entered before echo went off
    // is not taken as part of the bundle.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// Byte by byte through the reader, so that an interrupt still ends a read
// from a terminal nobody types at.
base::Result<std::string> readTerminalLine(cli::Reader& input) {
  EchoOff quiet(input.Fd());
  std::string line;
  char c = 0;
  for (;;) {
    auto n = input.Read(std::span<char>(&c, 1));
    if (!n) {
      // End of input finishes the line just as a newline does.
      if (base::Is(n.error(), base::ErrEOF)) break;
      base::Wipe(line);
      return base::Fail(n.error());
    }
    if (c == '\n') break;
    line.push_back(c);
    // Tested after each byte, so the 32769th one fails at once; the newline ends the loop above
    // and is not counted.
    if (line.size() > kMaxLine) {
      base::Wipe(line);
      return base::Fail(tooLarge());
    }
  }
  c = 0;
  std::string trimmed(base::TrimSpace(line));
  base::Wipe(line);
  return trimmed;
}

// A negative descriptor counts as no terminal and leads to the buffered path.
bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

}  // namespace

base::Result<pairing::BundleClaims> ParseBundle(std::string_view text, std::chrono::system_clock::time_point now) {
  if (text.size() > pairing::kMaxBundleText) return base::Fail(tooLarge());
  if (text.size() < pairing::kPairBundlePrefix.size() || !text.starts_with(pairing::kPairBundlePrefix)) {
    return base::Fail(base::Error("pair bundle prefix is invalid"));
  }
  auto envelope = base::DecodeBase64URL(text.substr(pairing::kPairBundlePrefix.size()));
  if (!envelope || envelope->size() > pairing::kMaxBundleText) {
    return base::Fail(base::Error("pair bundle encoding is invalid"));
  }
  std::string envelopeText(base::AsText(*envelope));
  base::Wipe(*envelope);
  auto peeked = peekClaims(envelopeText);
  if (!peeked) {
    base::Wipe(envelopeText);
    return base::Fail(peeked.error());
  }
  // Only the public key is needed from the peeked claims, so their secret goes before anything
  // else can fail.
  peeked->WipeSecret();
  auto hubKey = base::DecodeBase64URL(peeked->HubPublicKey);
  if (!hubKey || hubKey->size() != identity::kPublicKeySize) {
    base::Wipe(envelopeText);
    return base::Fail(base::Error("pair bundle hub public key is invalid"));
  }
  credential::KeyRing ring;
  // The ring holds this one key under its own hash, so an envelope whose key ID names any other
  // key is refused before its signature can count.
  ring.emplace(identity::PublicKeyHash(*hubKey), *hubKey);
  pairing::BundleClaims claims;
  auto verified = credential::Verify(envelopeText, credential::kDomainPairBundle, ring, claims);
  base::Wipe(envelopeText);
  if (!verified) return base::Fail(verified.error());
  // Comes after the signature, so a forged bundle is reported as such and not as expired.
  if (auto s = claims.Validate(now); !s) {
    claims.WipeSecret();
    return base::Fail(s.error());
  }
  return claims;
}

base::Result<std::string> ReadLineHidden(cli::Reader& input) {
  if (isTerminal(input.Fd())) return readTerminalLine(input);
  // Through a buffer, never past the first 32769 bytes: a bundle plus its newline.
  std::string text;
  char buf[4096];
  bool newline = false;
  while (!newline && text.size() < kMaxLine + 1) {
    // Never asks for more than the limit leaves: with 32000 bytes read, the next request is for
    // 769, not 4096.
    std::size_t want = std::min(sizeof buf, kMaxLine + 1 - text.size());
    auto n = input.Read(std::span<char>(buf, want));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      base::Wipe(text);
      return base::Fail(n.error());
    }
    std::string_view chunk(buf, *n);
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      // The newline is kept and counts towards the size: 32768 bytes pass when the input ends
      // there, but fail with a newline after them.
      chunk = chunk.substr(0, nl + 1);
      newline = true;
    }
    text.append(chunk);
  }
  base::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
  if (text.size() > kMaxLine) {
    base::Wipe(text);
    return base::Fail(tooLarge());
  }
  std::string trimmed(base::TrimSpace(text));
  base::Wipe(text);
  return trimmed;
}

}  // namespace korvane::app::edge
