/*
 * Checks bundle creation, claim validation, endpoint parsing and pair server names against fixed
 * values and exact error texts. TestHub supplies a fresh identity with a matching carrier
 * certificate. The creation tests then build bundles through the shared helper or by calling
 * CreateBundleWithCarrierServerName directly. Validation tests call Validate on the claims alone,
 * so a changed copy reaches the claim checks without a signature check stopping it first. Times
 * come from WholeNow, because the claims hold whole Unix seconds and the boundary cases must not
 * depend on a fraction of a second.
 */
#include "internal/pairing/bundle.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/credential/envelope.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"

namespace korvane::pairing {
namespace {

using namespace std::chrono_literals;
using testing::TestHub;
using testing::WholeNow;

// Follows one bundle both ways: first the claims returned beside the text, then the same claims
// recovered from the text through signature verification.
TEST(Bundle, CreateSignsVerifiableClaims) {
  TestHub hub;
  auto now = WholeNow();
  auto b = hub.Bundle("hub.example.test:8443", 5min, now);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(b->Encoded.starts_with("KVP2."));
  // The text has neither Base64 padding nor a line break, so it stays one unbroken word when it is
  // copied.
  EXPECT_EQ(b->Encoded.find_first_of("=\n"), std::string::npos);
  const BundleClaims& c = b->Claims;
  // The lengths follow from unpadded Base64, which carries 6 bits per character: 16 bytes take 22
  // characters and 32 bytes take 43.
  EXPECT_EQ(c.TokenID.size(), 22u);
  EXPECT_EQ(c.Secret.size(), 43u);
  EXPECT_EQ(c.Nonce.size(), 22u);
  EXPECT_EQ(c.MaxAttempts, 5);
  EXPECT_EQ(c.IssuedAt, UnixSeconds(now));
  EXPECT_EQ(c.ExpiresAt, UnixSeconds(now) + 300);
  EXPECT_EQ(c.HubKeyHash, hub.id.PublicHash());
  EXPECT_EQ(c.TLSServerName, PairTLSServerName(c.TokenID));
  EXPECT_EQ(c.Features, std::vector<std::string>{"l3"});
  EXPECT_TRUE(c.Validate(now));

  // The envelope verifies under the hub key and carries exactly these claims.
  auto envelope = base::DecodeBase64URL(std::string_view(b->Encoded).substr(5));
  // The five characters cut off are the prefix "KVP2."; what remains must decode as Base64 by
  // itself.
  ASSERT_TRUE(envelope);
  const identity::PublicKey hubKey = hub.id.Public();
  // The ring maps the hub key hash to the raw key bytes and holds this one key, so verification
  // can succeed only under this hub's key.
  credential::KeyRing ring{{hub.id.PublicHash(), base::Bytes(hubKey.begin(), hubKey.end())}};
  BundleClaims back;
  auto v = credential::Verify(base::AsText(*envelope), credential::kDomainPairBundle, ring, back);
  ASSERT_TRUE(v) << v.error().Message();
  // Comparing the written JSON covers whatever WriteJSON emits, including member order, without a
  // list of fields to keep up to date here.
  base::JsonWriter a, bw;
  c.WriteJSON(a);
  back.WriteJSON(bw);
  EXPECT_EQ(a.str(), bw.str());
}

// Each table row has one wrong input, and the exact message shows which check refused it. The
// calls after the loop cover a null hub and the longest permitted lifetime.
TEST(Bundle, CreateRefusals) {
  TestHub hub;
  ForwardingPolicy disabled;
  disabled.Mode = "disabled";
  // This policy needs the "full_port" scope. One row leaves that scope out and is refused; the
  // last call of the test supplies it and succeeds.
  ForwardingPolicy fullPort;
  fullPort.Mode = "full_port";
  fullPort.FullPortTCPProxy = 15001;
  fullPort.FullPortUDPProxy = 15002;
  struct Case {
    const char* name;
    std::chrono::nanoseconds ttl;
    std::string endpoint;
    std::string carrierName;
    std::vector<std::string> features;
    ForwardingPolicy policy;
    std::string want;
  };
  const std::string ttlMsg = "pair bundle TTL must be positive and at most 10 minutes";
  // The row with 10min + 1ns shows that the limit is compared in nanoseconds, before the times are
  // cut to whole seconds.
  std::vector<Case> cases = {
      {"ttl zero", 0ns, "1.2.3.4:443", "hub.example.test", {"l3"}, disabled, ttlMsg},
      {"ttl negative", -1s, "1.2.3.4:443", "hub.example.test", {"l3"}, disabled, ttlMsg},
      {"ttl above ten minutes", 10min + 1ns, "1.2.3.4:443", "hub.example.test", {"l3"}, disabled, ttlMsg},
      {"carrier name not canonical", 1min, "1.2.3.4:443", "HUB.example.test", {"l3"}, disabled,
       "pair bundle carrier server name is not canonical"},
      {"unsupported scope", 1min, "1.2.3.4:443", "hub.example.test", {"l3", "l4"}, disabled,
       "pair bundle feature \"l4\" is unsupported"},
      {"no scope", 1min, "1.2.3.4:443", "hub.example.test", {}, disabled,
       "pair bundle requires one or more supported features"},
      {"duplicate scope", 1min, "1.2.3.4:443", "hub.example.test", {"l3", "l3"}, disabled,
       "pair bundle feature list contains duplicates"},
      {"policy scope missing", 1min, "1.2.3.4:443", "hub.example.test", {"tcp_forward", "udp_forward"}, fullPort,
       "pair bundle features omit forwarding policy scope \"full_port\""},
      {"endpoint port", 1min, "1.2.3.4:0443", "hub.example.test", {"l3"}, disabled,
       "iran endpoint port must be a canonical numeric port"},
  };
  for (const auto& c : cases) {
    auto b = CreateBundleWithCarrierServerName(&hub.id, c.endpoint, c.carrierName, c.features, c.ttl, c.policy,
                                               hub.carrier, WholeNow());
    // ASSERT leaves the test at once, so the error is not read from a result that holds a bundle.
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(CreateBundleWithCarrierServerName(nullptr, "1.2.3.4:1", "hub.example.test", {"l3"}, 1min, disabled,
                                              hub.carrier, WholeNow())
                .error()
                .Message(),
            "hub identity is required");
  // Exactly ten minutes, and scopes made canonical.
  auto b = CreateBundleWithCarrierServerName(&hub.id, "1.2.3.4:1", "hub.example.test",
                                             {"udp_forward", "tcp_forward", "full_port"}, 10min, fullPort, hub.carrier,
                                             WholeNow());
  ASSERT_TRUE(b) << b.error().Message();
  // The scopes were passed as udp_forward, tcp_forward, full_port and come back sorted, which is
  // the order Validate demands of signed claims.
  EXPECT_EQ(b->Claims.Features, (std::vector<std::string>{"full_port", "tcp_forward", "udp_forward"}));
}

// Each map carries at least 24 characters of values: 8 for the name, 3 for the protocol, 9 for the
// address and 4 for the port. Base64 turns 24 into 32, so 1024 maps fill the 32768 characters of
// kMaxBundleText before JSON names and punctuation are counted.
TEST(Bundle, TooLargeTextIsRefused) {
  TestHub hub;
  ForwardingPolicy policy;
  policy.Mode = "explicit";
  // The map list is optional and starts out absent, so it has to be created before anything is
  // pushed into it.
  policy.Maps.emplace();
  for (int i = 0; i < 1024; ++i) {
    policy.Maps->push_back({fmt::format("map-{:04}", i), "tcp", "127.0.0.1", static_cast<std::uint16_t>(1000 + i)});
  }
  auto b = CreateBundleWithCarrierServerName(&hub.id, "1.2.3.4:1", "hub.example.test", {"tcp_forward"}, 1min, policy,
                                             hub.carrier, WholeNow());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "pair bundle exceeds the encoded size limit");
}

// Creation accepts 500 ms because it is positive, but the claims keep whole seconds. With a whole
// `now`, half a second later rounds down to the same second, so the lifetime is 0 and Validate
// refuses it.
TEST(Bundle, SubSecondTTLGivesAnInvalidLifetime) {
  TestHub hub;
  auto now = WholeNow();
  auto b = hub.Bundle("1.2.3.4:1", 500ms, now);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Claims.ExpiresAt, b->Claims.IssuedAt);
  EXPECT_EQ(b->Claims.Validate(now).error().Message(), "pair bundle lifetime is invalid");
}

// Pins both ends of the window to the second. A clock may run 30 s behind the issue time but not
// 31 s, and no such allowance is added after the expiry.
TEST(Bundle, ValidateClockEdges) {
  TestHub hub;
  auto now = WholeNow();
  auto b = hub.Bundle("1.2.3.4:1", 5min, now);
  ASSERT_TRUE(b);
  const std::string skew = "pair bundle is expired or clock skew is too large";
  EXPECT_TRUE(b->Claims.Validate(now - 30s));
  EXPECT_EQ(b->Claims.Validate(now - 31s).error().Message(), skew);
  EXPECT_TRUE(b->Claims.Validate(now + 5min));
  // Time is rounded down before the comparison, so 999 ms past the expiry still counts as the
  // expiry second, which is accepted. The next full second is refused.
  EXPECT_TRUE(b->Claims.Validate(now + 5min + 999ms));
  EXPECT_EQ(b->Claims.Validate(now + 5min + 1s).error().Message(), skew);
}

// Starts from claims that are valid and breaks one binding at a time, so the message proves that
// the intended check fired and not an earlier one.
TEST(Bundle, ValidateRefusesTampering) {
  TestHub hub;
  auto b = hub.Bundle();
  ASSERT_TRUE(b);
  auto other = testing::NewIdentity();
  // This certificate has the right token and server name but is signed with another identity's
  // key, so the key binding is the part that fails.
  auto otherCert = CreatePairCertificate(other, b->Claims.TokenID, b->Claims.TLSServerName, 5min, WholeNow());
  ASSERT_TRUE(otherCert);
  // A second bundle of the same hub gives a correct server name and certificate that belong to
  // another token.
  auto otherToken = hub.Bundle();
  ASSERT_TRUE(otherToken);

  struct Case {
    const char* name;
    std::function<void(BundleClaims&)> tamper;
    std::string want;
  };
  // Apart from the two rows that move both times, each row changes one member. The lambdas that
  // capture by reference use the objects above, which therefore have to outlive this table.
  std::vector<Case> cases = {
      {"no nonce", [](BundleClaims& c) { c.Nonce.clear(); }, "pair bundle is incomplete"},
      {"short secret", [](BundleClaims& c) { c.Secret = base::EncodeBase64URL(base::Bytes(15, 7)); },
       "pair bundle secret has insufficient entropy"},
      {"zero attempts", [](BundleClaims& c) { c.MaxAttempts = 0; }, "pair bundle attempt limit is invalid"},
      {"six attempts", [](BundleClaims& c) { c.MaxAttempts = 6; }, "pair bundle attempt limit is invalid"},
      {"long lifetime", [](BundleClaims& c) { c.ExpiresAt = c.IssuedAt + 601; }, "pair bundle lifetime is invalid"},
      // Extreme times are refused without overflowing.
      {"iat at the minimum", [](BundleClaims& c) { c.IssuedAt = INT64_MIN; }, "pair bundle lifetime is invalid"},
      {"both at the minimum",
       [](BundleClaims& c) {
         // The lifetime is 1 s here, so the lifetime check passes and the clock check must refuse.
         // Taking 30 s from INT64_MIN would overflow, so the comparison has to avoid that.
         c.IssuedAt = INT64_MIN;
         c.ExpiresAt = INT64_MIN + 1;
       },
       "pair bundle is expired or clock skew is too large"},
      {"both at the maximum",
       [](BundleClaims& c) {
         // The mirror case: again a lifetime of 1 s, but issued far in the future, where adding
         // the 30 s skew to a time near INT64_MAX would overflow.
         c.IssuedAt = INT64_MAX - 1;
         c.ExpiresAt = INT64_MAX;
       },
       "pair bundle is expired or clock skew is too large"},
      {"exp at the maximum", [](BundleClaims& c) { c.ExpiresAt = INT64_MAX; }, "pair bundle lifetime is invalid"},
      {"endpoint host", [](BundleClaims& c) { c.IranEndpoint = "0.0.0.0:443"; },
       "iran endpoint cannot be unspecified or multicast"},
      {"unsorted features", [](BundleClaims& c) { c.Features = {"l3", "full_port"}; },
       "pair bundle feature list is not canonical"},
      {"duplicate features", [](BundleClaims& c) { c.Features = {"l3", "l3"}; },
       "pair bundle feature list is invalid"},
      {"policy hash", [](BundleClaims& c) { c.ForwardingPolicyHash = std::string(64, '0'); },
       "pair bundle forwarding policy hash is invalid"},
      {"hub key", [&](BundleClaims& c) { c.HubPublicKey = base::EncodeBase64URL(other.Public()); },
       "pair bundle hub key binding is invalid"},
      {"server name of another token",
       [&](BundleClaims& c) { c.TLSServerName = otherToken->Claims.TLSServerName; },
       "pair bundle TLS server name binding is invalid"},
      {"pairing certificate of another key",
       [&](BundleClaims& c) { c.TLSCertificate = base::EncodeBase64URL(*otherCert); },
       "pair bundle TLS certificate key or lifetime binding is invalid"},
      {"pairing certificate of another token",
       [&](BundleClaims& c) { c.TLSCertificate = otherToken->Claims.TLSCertificate; },
       "pair bundle TLS certificate is invalid"},
      {"carrier hash", [](BundleClaims& c) { c.HubCarrierCertificateHash = std::string(64, 'a'); },
       "pair bundle Hub carrier certificate binding is invalid"},
      {"carrier name", [](BundleClaims& c) { c.CarrierServerName = "other.example.test"; },
       "pair bundle Hub carrier certificate is invalid: pairing: Hub carrier certificate endpoint binding is invalid"},
  };
  for (const auto& c : cases) {
    // Each row works on a fresh copy, so no change carries over into the next one.
    BundleClaims claims = b->Claims;
    c.tamper(claims);
    auto v = claims.Validate(WholeNow());
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), c.want) << c.name;
  }
}

// Accepts bracketed IPv6 and host names with a port. The port must have one spelling only: "443"
// passes while "0443" and "0" do not.
TEST(Bundle, EndpointTable) {
  struct Case {
    std::string endpoint;
    std::string want;  // "" accepts
  };
  std::vector<Case> cases = {
      {"[2001:db8::1]:443", ""},
      {"hub.example.test:443", ""},
      {"1.2.3.4:0443", "iran endpoint port must be a canonical numeric port"},
      {"1.2.3.4:0", "iran endpoint port must be a canonical numeric port"},
      {"1.2.3.4", "iran endpoint must be an explicit host:port: address 1.2.3.4: missing port in address"},
      {":443", "iran endpoint must be an explicit host:port"},
      {"0.0.0.0:443", "iran endpoint cannot be unspecified or multicast"},
      {"[ff02::1]:443", "iran endpoint cannot be unspecified or multicast"},
      {"bad host:443", "iran endpoint host is invalid"},
  };
  for (const auto& c : cases) {
    auto v = ValidateEndpoint(c.endpoint);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // read from an accepted result.
      EXPECT_TRUE(v) << c.endpoint << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << c.endpoint;
      EXPECT_EQ(v.error().Message(), c.want) << c.endpoint;
    }
  }
}

// Builds a name from a token ID, reads the digest back, and then checks that near misses give
// nothing.
TEST(Bundle, PairServerNames) {
  std::string name = PairTLSServerName("token-0123456789");
  std::string digest = base::Sha256Hex(std::string_view("token-0123456789"));
  // The 64 hexadecimal characters are split into two labels of 32 because a DNS label may hold at
  // most 63.
  EXPECT_EQ(name, digest.substr(0, 32) + "." + digest.substr(32) + std::string(kPairServerNameSuffix));
  EXPECT_TRUE(name.ends_with(".invalid"));
  EXPECT_EQ(DigestFromPairServerName(name), digest);
  std::string upper = base::ToLowerASCII(name);
  // The first 65 characters are 32 digits, a dot and 32 digits. Upper case leaves the dot as it
  // is, so only the digits change and the suffix still matches.
  for (std::size_t i = 0; i < 65; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(DigestFromPairServerName(upper));
  EXPECT_FALSE(DigestFromPairServerName("a." + name));
  // Ending in ".invalid" is not enough: the digest is right here, but the whole suffix has to
  // match.
  EXPECT_FALSE(DigestFromPairServerName(digest.substr(0, 32) + "." + digest.substr(32) + ".example.invalid"));
}

}  // namespace
}  // namespace korvane::pairing
