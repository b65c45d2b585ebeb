/*
 * Checks phase tokens from both ends: the exact text that signing gives, and the exact error for
 * each way of altering a token. The fixture builds one committed transcript, and phases() lists
 * its four tokens with what is needed to verify them, so a loop can run one case over all four
 * kinds. The helpers take a token apart and put it together again, so a case can change one layer
 * while the layers around it stay well formed. Verify is given times as offsets from kT0, so its
 * results do not depend on the real clock.
 */
#include "internal/sixfour/token.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::sixfour {
namespace {

using testing::Err;
using testing::kT0;


// Keeps all parts, however many, while splitToken in the code under test stops at four.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    // When no dot is left, `dot - start` is still a huge count, and substr cuts it down to the end
    // of the string.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The dot goes before each part but the first, so empty parts survive: "a..c" split and joined
  // is "a..c" again.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

std::string envelopeOf(const std::string& token) {
  // Takes only well-formed tokens: the third part must exist, and the decoded result is used
  // without a check.
  auto bytes = base::DecodeBase64URL(split(token)[2]);
  return std::string(base::AsText(*bytes));
}

std::string withEnvelope(const std::string& token, std::string_view envelope) {
  auto parts = split(token);
  // The changed envelope gets a proper Base64 spelling, so the token fails for the change itself
  // and not for its encoding. The signature inside is not renewed.
  parts[2] = base::EncodeBase64URL(base::AsBytes(envelope));
  return join(parts);
}

// One phase token with what verifying it takes.
struct Phase {
  std::string name;
  std::string_view domain;
  // Both identities are borrowed from the fixture's pair and must outlive this record.
  const identity::NodeIdentity* signer;
  // The other node of the pair, whose key is valid but did not sign this token.
  const identity::NodeIdentity* other;
  std::string token;
  std::function<base::Result<void>(std::string_view token, std::string_view domain, std::string_view signer, Time)> verify;
};

// The claims type appears only inside the lambda, so verifiers for all four kinds fit the one
// function type in Phase. The claims are dropped; only the result is kept.
template <typename T>
auto verifierFor() {
  return [](std::string_view token, std::string_view domain, std::string_view signer, Time now) {
    T claims;
    return Verify(token, domain, signer, claims, now);
  };
}

class SixFourToken : public ::testing::Test {
 protected:
  // Declared before `t`, because the transcript is built from it during initialisation.
  testing::Pair pair;
  testing::Transcript t = testing::BuildTranscript(pair, "commit", true);

  // The hub signs the Prepare and the Decision, the edge signs the vote and the Ack. The pointers
  // refer to this fixture, so the list is good only while the test runs.
  std::vector<Phase> phases() {
    return {
        {"prepare", kDomainPrepare, &pair.Hub, &pair.Edge, t.PrepareToken.Token, verifierFor<PrepareClaims>()},
        {"prepared_yes", kDomainPreparedYes, &pair.Edge, &pair.Hub, t.YesToken.Token, verifierFor<PreparedYesClaims>()},
        {"decision", kDomainDecision, &pair.Hub, &pair.Edge, t.DecisionToken.Token, verifierFor<DecisionClaims>()},
        {"ack", kDomainAck, &pair.Edge, &pair.Hub, t.AckToken.Token, verifierFor<AckClaims>()},
    };
  }
};

TEST_F(SixFourToken, GoldenTokenFromFixedSeeds) {
  const std::string& token = t.PrepareToken.Token;
  const auto pub = pair.Hub.Public();
  auto parts = split(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "KV6P1");
  EXPECT_EQ(parts[1], base::EncodeBase64URL(pub));
  EXPECT_EQ(t.PrepareToken.Hash, tokenHash(token));
  EXPECT_EQ(t.PrepareToken.Hash, base::Sha256Hex(token));
  const std::string payload = base::EncodeBase64URL(base::AsBytes(*Canonical(t.Prepare)));
  const std::string envelope = envelopeOf(token);
  // Compares the envelope only up to its signature; the signature is covered by the token
  // comparison and the fixed hash below.
  EXPECT_EQ(envelope.substr(0, envelope.find(R"(,"sig":")")),
            R"({"v":1,"domain":"KORVANE-6TO4-PREPARE-v1","kid":")" + pair.Hub.PublicHash() + R"(","payload":")" + payload +
                "\"");
  // Ed25519 is deterministic: the same claims and key give the same token.
  EXPECT_EQ(*Sign(&pair.Hub, kDomainPrepare, t.Prepare, FromUnix(kT0)), token);
  // Pins the whole token, signature included. A change to the fixture's claims or keys, or to the
  // canonical form, changes this value.
  EXPECT_EQ(t.PrepareToken.Hash, "94bf59a85695eb8b14fc45dc5efbc182335554a0d4333c274afb2ed875bb1c37");
}

TEST_F(SixFourToken, SignThenVerifyEveryKind) {
  for (const auto& p : phases()) {
    // kT0 + 60 lies inside the Prepare's window, so all four kinds must pass at the same time.
    EXPECT_EQ(Err(p.verify(p.token, p.domain, p.signer->PublicHash(), FromUnix(kT0 + 60))), "ok") << p.name;
  }
  PrepareClaims back;
  auto hash = VerifyAndHash(t.PrepareToken.Token, kDomainPrepare, pair.Hub.PublicHash(), back, FromUnix(kT0));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, t.PrepareToken.Hash);
  // Success also means that the destination holds exactly the claims that were signed.
  EXPECT_EQ(back, t.Prepare);
}

// Alters each of the four tokens in many ways and expects one exact message per way, whatever the
// kind. The messages also fix the order of the checks, since many of these tokens would fail a
// later check as well.
TEST_F(SixFourToken, TamperTable) {
  const std::string prefix = "verify 6to4 signed token: ";
  struct Tamper {
    std::string name;
    // Returns the altered token, and may also change the domain and signer that the verifier is
    // told to expect.
    std::function<std::string(const Phase&, std::string& domain, std::string& signer)> apply;
    std::string want;
  };
  const Tamper tampers[] = {
      {"signature bit flipped",
       [](const Phase& p, std::string&, std::string&) {
         std::string env = envelopeOf(p.token);
         // "sig":" is 7 characters long, so this is the signature's first character. All six of
         // its bits are in use, so the altered text is still canonical Base64 and reaches the
         // signature check.
         auto at = env.find(R"("sig":")") + 7;
         env[at] = env[at] == 'A' ? 'B' : 'A';
         return withEnvelope(p.token, env);
       },
       prefix + "signed envelope signature is invalid"},
      {"payload changed",
       [](const Phase& p, std::string&, std::string&) {
         std::string env = envelopeOf(p.token);
         // "payload":" is 11 characters long. The claims begin with a brace and a quote, which
         // encode to a leading 'e'; 'f' turns the first byte from 0x7B into 0x7F. That is no
         // longer JSON, yet the signature error is what comes back, so the signature is checked
         // before the payload is parsed.
         auto at = env.find(R"("payload":")") + 11;
         env[at] = env[at] == 'e' ? 'f' : 'e';
         return withEnvelope(p.token, env);
       },
       prefix + "signed envelope signature is invalid"},
      {"wrong signer expected",
       [](const Phase& p, std::string&, std::string& signer) {
         // The token is untouched; only the identity it is checked against changes.
         signer = p.other->PublicHash();
         return p.token;
       },
       "6to4 signed token signer does not match the paired identity"},
      {"key part of another node",
       [](const Phase& p, std::string&, std::string& signer) {
         // The key part and the expected signer now agree on the other node, so the signer check
         // passes and the key ID inside the envelope has to give it away.
         auto parts = split(p.token);
         parts[1] = base::EncodeBase64URL(p.other->Public());
         signer = p.other->PublicHash();
         return join(parts);
       },
       "6to4 signed token key ID does not match the paired identity"},
      {"checked as another kind",
       [](const Phase& p, std::string& domain, std::string&) {
         // The tag no longer fits the expected domain, which is noticed before anything is
         // decoded.
         domain = p.domain == kDomainAck ? kDomainPrepare : kDomainAck;
         return p.token;
       },
       "6to4 signed token wire format is invalid"},
      {"retagged as another kind",
       [](const Phase& p, std::string& domain, std::string&) {
         // Tag and expected domain agree this time, so the token gets as far as the envelope,
         // whose own domain still names the true kind.
         domain = p.domain == kDomainAck ? kDomainPrepare : kDomainAck;
         auto parts = split(p.token);
         parts[0] = *tokenTag(domain);
         return join(parts);
       },
       prefix + "signed envelope version, domain, or key ID is invalid"},
      {"fourth part", [](const Phase& p, std::string&, std::string&) { return p.token + ".x"; },
       "6to4 signed token wire format is invalid"},
      {"empty key part",
       [](const Phase& p, std::string&, std::string&) {
         // The two dots stay, so there are still three parts and the refusal is due to the empty
         // one.
         auto parts = split(p.token);
         parts[1].clear();
         return join(parts);
       },
       "6to4 signed token wire format is invalid"},
      {"padded key part",
       [](const Phase& p, std::string&, std::string&) {
         // The key bytes are unchanged; only the spelling differs, which the strict decoder
         // refuses.
         auto parts = split(p.token);
         parts[1] += "=";
         return join(parts);
       },
       "6to4 signed token public key is invalid"},
      {"31-byte key",
       [](const Phase& p, std::string&, std::string&) {
         // Proper Base64 of 31 bytes, so the decoding succeeds and the length check refuses it.
         auto parts = split(p.token);
         parts[1] = base::EncodeBase64URL(base::Bytes(31, 7));
         return join(parts);
       },
       "6to4 signed token public key is invalid"},
      {"envelope with a blank after a comma",
       [](const Phase& p, std::string&, std::string&) {
         // Parses to the same envelope, so only the comparison of bytes can tell the two apart.
         std::string env = envelopeOf(p.token);
         env.insert(env.find(',') + 1, " ");
         return withEnvelope(p.token, env);
       },
       "6to4 signed token envelope is not canonical"},
      {"envelope members reordered",
       [](const Phase& p, std::string&, std::string&) {
         // With the comma at 6, `first` is the five characters "v":1, and the other piece runs
         // from 7 up to but not including the closing brace.
         std::string env = envelopeOf(p.token);
         auto comma = env.find(',');
         std::string first = env.substr(1, comma - 1);  // "v":1
         env = "{" + env.substr(comma + 1, env.size() - comma - 2) + "," + first + "}";
         return withEnvelope(p.token, env);
       },
       "6to4 signed token envelope is not canonical"},
      {"envelope followed by a line feed",
       [](const Phase& p, std::string&, std::string&) { return withEnvelope(p.token, envelopeOf(p.token) + "\n"); },
       "6to4 signed token envelope is not canonical"},
      {"two envelopes",
       [](const Phase& p, std::string&, std::string&) {
         // A second JSON value is reported by the parse itself, hence "invalid" here but "not
         // canonical" for the line feed above.
         return withEnvelope(p.token, envelopeOf(p.token) + envelopeOf(p.token));
       },
       "6to4 signed token envelope is invalid"},
      {"envelope with an unknown member",
       [](const Phase& p, std::string&, std::string&) {
         // Position 1 is just after the opening brace, so the result is still well-formed JSON
         // with one extra member.
         std::string env = envelopeOf(p.token);
         env.insert(1, R"("x":1,)");
         return withEnvelope(p.token, env);
       },
       "6to4 signed token envelope is invalid"},
      {"signature spelled with stray unused bits",
       [](const Phase& p, std::string&, std::string&) {
         std::string env = envelopeOf(p.token);
         // The signature is the envelope's last member, so the last quote in the text closes it.
         auto at = env.rfind('"') - 1;  // the signature's last character
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // A 64-byte signature has 512 bits but takes 86 characters of six bits, 516 in all, so
         // the last four bits carry nothing. Flipping the lowest turns 'g' (32) into 'h' (33),
         // which a lenient decoder would read as the same signature.
         env[at] = alphabet[alphabet.find(env[at]) ^ 1];
         return withEnvelope(p.token, env);
       },
       "6to4 signed token envelope is not canonical"},
      {"envelope part padded",
       [](const Phase& p, std::string&, std::string&) { return p.token + "="; },
       "6to4 signed token envelope encoding is invalid"},
  };
  for (const auto& p : phases()) {
    for (const auto& tamper : tampers) {
      // Fresh copies for each case, because apply may overwrite them.
      std::string domain(p.domain);
      std::string signer = p.signer->PublicHash();
      std::string token = tamper.apply(p, domain, signer);
      EXPECT_EQ(Err(p.verify(token, domain, signer, FromUnix(kT0 + 60))), tamper.want) << p.name << ": " << tamper.name;
    }
  }
}

// Changes one character at a time across the whole token: tag, dots, key and envelope. Which check
// refuses depends on the position, so only the failure is asserted and not its message.
TEST_F(SixFourToken, NoSingleFlippedByteVerifies) {
  for (const auto& p : phases()) {
    for (std::size_t i = 0; i < p.token.size(); ++i) {
      std::string token = p.token;
      // Flips the lowest bit, for example 'K' (0x4B) to 'J' (0x4A), so the character always
      // differs from the original.
      token[i] ^= 0x01;
      ASSERT_FALSE(p.verify(token, p.domain, p.signer->PublicHash(), FromUnix(kT0 + 60))) << p.name << " at " << i;
    }
  }
}

TEST_F(SixFourToken, ClockWindowWithInjectedTime) {
  const std::string notNow = "6to4 prepare token is not currently valid";
  for (const auto& p : phases()) {
    const std::string signer = p.signer->PublicHash();
    const bool windowed = p.domain == kDomainPrepare;
    // Only the Prepare carries a window: issued kT0, expires kT0 + 300.
    EXPECT_EQ(Err(p.verify(p.token, p.domain, signer, FromUnix(kT0 - 31))), windowed ? notNow : "ok") << p.name;
    // The Prepare is accepted up to 30 seconds after it expires: 300 + 30 = 330 passes below, and
    // 331 is refused here. The other kinds pass at all of these times.
    EXPECT_EQ(Err(p.verify(p.token, p.domain, signer, FromUnix(kT0 + 331))), windowed ? notNow : "ok") << p.name;
    EXPECT_EQ(Err(p.verify(p.token, p.domain, signer, FromUnix(kT0 + 330))), "ok") << p.name;
  }
  // An expired Prepare still verifies when read back from durable state.
  PrepareClaims replayed;
  // Judged at the Prepare's own issue time, so the result stays the same however long after kT0
  // the test runs.
  EXPECT_EQ(Err(VerifyReplay(t.PrepareToken.Token, kDomainPrepare, pair.Hub.PublicHash(), replayed)), "ok");
  EXPECT_EQ(replayed, t.Prepare);
  // Reading a Prepare into Decision claims already fails while the payload is decoded, so
  // VerifyReplay does not get as far as its own type check.
  DecisionClaims wrongType;
  EXPECT_EQ(Err(VerifyReplay(t.PrepareToken.Token, kDomainPrepare, pair.Hub.PublicHash(), wrongType)),
            "verify 6to4 signed token: decode verified payload: json: unknown field \"tunnel_spec\"");
  // The same object is the right type here; what the failed read above may have left in it does
  // not matter.
  auto replayHash = VerifyReplayAndHash(t.DecisionToken.Token, kDomainDecision, pair.Hub.PublicHash(), wrongType);
  ASSERT_TRUE(replayHash);
  EXPECT_EQ(*replayHash, t.DecisionToken.Hash);
}

TEST_F(SixFourToken, ClaimsSignedInAnotherOrderAreRefused) {
  // A payload with the same members in another order, validly signed.
  const std::string canonical = *Canonical(t.Ack);
  // Swaps the first two members and keeps the rest. This relies on the Ack's canonical form
  // starting with v and then kind.
  const std::string reordered = R"({"kind":"ack","v":1,)" + canonical.substr(std::string(R"({"v":1,"kind":"ack",)").size());
  // Goes to the envelope layer directly, because Sign writes only the canonical form of the
  // claims.
  auto envelope = credential::SignWith(
      pair.Edge.PublicHash(), kDomainAck,
      credential::PayloadWriter([&](base::JsonWriter& w) -> base::Result<void> {
        w.Raw(reordered);
        return {};
      }),
      [&](base::ByteView input) -> base::Result<base::Bytes> {
        auto sig = pair.Edge.Sign(input);
        return base::Bytes(sig.begin(), sig.end());
      });
  ASSERT_TRUE(envelope);
  // Put together by hand in the same layout that Sign produces: tag, key, envelope.
  const std::string token =
      "KV6A1." + base::EncodeBase64URL(pair.Edge.Public()) + "." + base::EncodeBase64URL(base::AsBytes(*envelope));
  AckClaims ack;
  // Key, envelope and signature are all in order, so only the final comparison of the claims'
  // bytes can refuse this token.
  EXPECT_EQ(Err(Verify(token, kDomainAck, pair.Edge.PublicHash(), ack, FromUnix(kT0))),
            "6to4 signed token claims are not canonical");
}

TEST_F(SixFourToken, InputBoundsAndSigning) {
  AckClaims ack;
  const std::string signer = pair.Edge.PublicHash();
  // One byte over the bound is refused as input. At exactly the bound, below, the token gets one
  // step further and fails because it has no dots.
  EXPECT_EQ(Err(Verify(std::string(kMaxTokenBytes + 1, 'K'), kDomainAck, signer, ack, FromUnix(kT0))),
            "6to4 signed token input is invalid");
  EXPECT_EQ(Err(Verify(std::string(kMaxTokenBytes, 'K'), kDomainAck, signer, ack, FromUnix(kT0))),
            "6to4 signed token wire format is invalid");
  EXPECT_EQ(Err(Verify("", kDomainAck, signer, ack, FromUnix(kT0))), "6to4 signed token input is invalid");
  // The all-zero hash has the right shape but is not accepted as a signer.
  EXPECT_EQ(Err(Verify(t.AckToken.Token, kDomainAck, std::string(kZeroHash), ack, FromUnix(kT0))),
            "6to4 signed token input is invalid");
  // A slot with no claims behind it is refused even though the token itself is good.
  EXPECT_EQ(Err(Verify(t.AckToken.Token, kDomainAck, signer, ClaimsSlot(), FromUnix(kT0))),
            "6to4 signed token input is invalid");
  // A domain outside the four phases has no tag, so the token is not even split.
  EXPECT_EQ(Err(Verify(t.AckToken.Token, "KORVANE-PAIR-BUNDLE-v2", signer, ack, FromUnix(kT0))),
            "6to4 token domain is invalid");

  // Reduces the result to a text, "ok" or the error message, so the cases below compare in one
  // line.
  auto sign = [&](const identity::NodeIdentity* id, std::string_view domain, ClaimsView claims, Time now) {
    auto token = Sign(id, domain, claims, now);
    return token ? std::string("ok") : token.error().Message();
  };
  EXPECT_EQ(sign(nullptr, kDomainAck, t.Ack, FromUnix(kT0)), "6to4 signing identity is required");
  // The claims must be of the domain's kind; a Decision cannot be signed as an Ack even with a
  // valid key.
  EXPECT_EQ(sign(&pair.Edge, kDomainAck, t.Decision, FromUnix(kT0)), "6to4 acknowledgment claims type is invalid");
  EXPECT_EQ(sign(&pair.Edge, "KORVANE-PAIR-BUNDLE-v2", t.Ack, FromUnix(kT0)), "6to4 token domain is invalid");
  // Signing applies the same window as verifying: 331 seconds after issue is one past the 330
  // still accepted.
  EXPECT_EQ(sign(&pair.Hub, kDomainPrepare, t.Prepare, FromUnix(kT0 + 331)), "6to4 prepare token is not currently valid");
}

}  // namespace
}  // namespace korvane::sixfour
