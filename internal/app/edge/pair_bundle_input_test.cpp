/*
 * Checks the bundle parser and the hidden line reader. Parser cases start from a bundle signed by
 * a test hub and spoil one thing at a time, so the expected message shows which step refused it.
 * The reader is run on strings for the piped path and on a pseudo-terminal for the hidden one,
 * where a second thread reads while the test types.
 */
#include "internal/app/edge/pair_bundle_input.hpp"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/credential/envelope.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
using pairing::testing::TestHub;
using pairing::testing::WholeNow;

// Signs the given text as it stands, which allows payloads that no claims object would write, such
// as a list.
credential::PayloadWriter rawPayload(std::string json) {
  return [json](base::JsonWriter& w) -> base::Result<void> {
    w.Raw(json);
    return {};
  };
}

// Gives both sides of a comparison one text form, so the written claims are compared at once.
std::string claimsJSON(const pairing::BundleClaims& c) {
  base::JsonWriter w;
  c.WriteJSON(w);
  return w.Take();
}

TEST(ParseBundle, RoundTrip) {
  TestHub hub;
  auto b = hub.Bundle("hub.example.test:443");
  ASSERT_TRUE(b);
  auto parsed = ParseBundle(b->Encoded, WholeNow());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(claimsJSON(*parsed), claimsJSON(b->Claims));
}

TEST(ParseBundle, RefusalTable) {
  TestHub hub;
  auto b = hub.Bundle();
  ASSERT_TRUE(b);
  const pairing::BundleClaims& c = b->Claims;
  auto other = pairing::testing::NewIdentity();
  // Takes the key ID, domain, payload and signer separately, so that a case can make one of them
  // disagree with the rest while the envelope stays well formed.
  auto sign = [&](std::string_view kid, std::string_view domain, std::string payload,
                  const identity::NodeIdentity& by) {
    auto env = credential::SignWith(kid, domain, rawPayload(std::move(payload)), pairing::BundleSigner(by));
    EXPECT_TRUE(env) << env.error().Message();
    return "KVP2." + base::EncodeBase64URL(base::AsBytes(*env));
  };
  pairing::BundleClaims shortKey = c;
  // A key is 32 bytes; one byte fewer and one byte more test both sides of the length check. The
  // signature is genuine, yet the key is refused before it is looked at.
  shortKey.HubPublicKey = base::EncodeBase64URL(base::Bytes(31, 1));
  pairing::BundleClaims longKey = c;
  longKey.HubPublicKey = base::EncodeBase64URL(base::Bytes(33, 1));
  std::string v2 = R"({"v":2,"domain":"KORVANE-PAIR-BUNDLE-v2","kid":"x","payload":"e30","sig":"AA"})";

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The size limit is 32768. The first case is one byte over; the second is 5 bytes of prefix plus
  // 32763, exactly at the limit, so it passes the size check and decodes, and fails only because
  // zero bytes are not JSON.
  std::vector<Case> cases = {
      {"too large", std::string(32769, 'A'), "pair bundle is too large"},
      {"largest size passes the size check", "KVP2." + std::string(32763, 'A'), "pair bundle envelope is invalid"},
      {"lower-case prefix", "kvp2." + b->Encoded.substr(5), "pair bundle prefix is invalid"},
      {"no dot", "KVP2" + b->Encoded.substr(5), "pair bundle prefix is invalid"},
      {"short", "KVP", "pair bundle prefix is invalid"},
      {"prefix alone", "KVP2.", "pair bundle envelope is invalid"},
      {"padding", b->Encoded + "=", "pair bundle encoding is invalid"},
      {"version 2", "KVP2." + base::EncodeBase64URL(base::AsBytes(v2)), "pair bundle envelope is invalid"},
      {"recovery envelope", sign(c.HubKeyHash, credential::kDomainPairRecoveryBundle, claimsJSON(c), hub.id),
       "pair bundle envelope is invalid"},
      {"payload not an object", sign(c.HubKeyHash, credential::kDomainPairBundle, "[1]", hub.id),
       "pair bundle payload is invalid"},
      {"hub key 31 bytes", sign(c.HubKeyHash, credential::kDomainPairBundle, claimsJSON(shortKey), hub.id),
       "pair bundle hub public key is invalid"},
      {"hub key 33 bytes", sign(c.HubKeyHash, credential::kDomainPairBundle, claimsJSON(longKey), hub.id),
       "pair bundle hub public key is invalid"},
      {"kid not the carried key", sign(other.PublicHash(), credential::kDomainPairBundle, claimsJSON(c), hub.id),
       "signed envelope key ID is not trusted"},
      {"signed by another key", sign(c.HubKeyHash, credential::kDomainPairBundle, claimsJSON(c), other),
       "signed envelope signature is invalid"},
  };
  for (const auto& tc : cases) {
    auto r = ParseBundle(tc.text, WholeNow());
    ASSERT_FALSE(r) << tc.name;
    // The exact message matters: a case refused by an earlier step than intended would otherwise
    // still pass.
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
  // Expiry is judged after the signature, at the edge's clock.
  EXPECT_EQ(ParseBundle(b->Encoded, WholeNow() + 6min).error().Message(),
            "pair bundle is expired or clock skew is too large");
}

TEST(ReadLineHidden, PipedInput) {
  // Exactly the limit, so one more byte of any kind must fail.
  std::string bundle(32768, 'A');
  struct Case {
    std::string input;
    std::string want;
    std::string err;
  };
  // The second case shows that the carriage return of a CRLF line goes with the other white space.
  // The last two show that a newline and a letter weigh the same when they are byte 32769.
  std::vector<Case> cases = {
      {"KVP2.abc\nsecond line\n", "KVP2.abc", ""},
      {"  KVP2.abc \r\n", "KVP2.abc", ""},
      {"", "", ""},
      {bundle, bundle, ""},
      {bundle + "\n", "", "pair bundle is too large"},
      {bundle + "B", "", "pair bundle is too large"},
  };
  for (const auto& c : cases) {
    cli::StringReader in(c.input);
    auto r = ReadLineHidden(in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Typed at a terminal, the bundle is not echoed, and the terminal's mode is
// restored afterwards.
TEST(ReadLineHidden, TerminalInputIsNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The terminal must echo to begin with, or finding no echo later would prove nothing.
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  cli::FdReader in(slave);
  // Runs on its own thread because the read blocks until the line below is written.
  auto line = std::async(std::launch::async, [&] { return ReadLineHidden(in); });
  // Type only once echo is off, as a person would after the program started.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    struct termios now {};
    ::tcgetattr(slave, &now);
    // Text written earlier would be echoed, and then thrown away when the reader changes the mode,
    // leaving it waiting. The deadline keeps a reader that never turns echo off from hanging this
    // loop.
    if ((now.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(2ms);
  }
  const std::string typed = "KVP2.secret-bundle-text";
  ASSERT_EQ(::write(master, (typed + "\n").data(), typed.size() + 1), static_cast<ssize_t>(typed.size() + 1));
  auto r = line.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, typed);

  pollfd pfd{master, POLLIN, 0};
  std::string echoed;
  // Collects what the terminal sent back until nothing comes for 100 ms.
  while (::poll(&pfd, 1, 100) == 1) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<std::size_t>(n));
  }
  // Looks for a word from the middle of the typed text, so other output such as a line break does
  // not fail the test.
  EXPECT_EQ(echoed.find("secret"), std::string::npos) << "echoed: " << echoed;
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace korvane::app::edge
