/*
 * Exercises signing and verification of envelopes with Ed25519 identities made from fixed seeds.
 * Claims is the payload record, and signerFor and ringFor supply the two sides of one key: the
 * function that signs and the ring that trusts. Fields assembles envelopes by hand, so one part
 * can be wrong while the rest stays consistent, and a table of cases names the error each fault
 * must give. One test hands the signing input to the openssl command, which must therefore be
 * installed.
 */
#include "internal/credential/envelope.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/identity/identity.hpp"
#include "internal/identity/pem.hpp"

namespace korvane::credential {
namespace {

// Has both WriteJSON and ReadJSON in the shapes the payload concepts ask for, so it can pass
// through the template overloads of SignWith and Verify.
struct Claims {
  std::string name;
  std::int64_t count = 0;

  void WriteJSON(base::JsonWriter& w) const {
    w.BeginObject();
    w.Key("name").String(name);
    w.Key("count").Int(count);
    w.EndObject();
  }
  // Members are taken one by one and Finish comes last, so whatever is left over is reported as
  // unknown. A missing member is no error: {"name":"a"} decodes with count 0, which the
  // trailing-space case below relies on.
  static base::Result<Claims> ReadJSON(const nlohmann::ordered_json& v) {
    auto obj = base::StrictObject::From(v);
    if (!obj) return base::Fail(obj.error());
    Claims c;
    auto name = obj->TakeString("name");
    if (!name) return base::Fail(name.error());
    c.name = name->value_or("");
    auto count = obj->TakeInt("count", INT64_MIN, INT64_MAX, "int64");
    if (!count) return base::Fail(count.error());
    c.count = count->value_or(0);
    if (auto done = obj->Finish(); !done) return base::Fail(done.error());
    return c;
  }
};

// The seed is 32 copies of the fill byte, so equal fills give the same key pair on each run, and
// different fills such as 3 and 4 stand for different nodes.
identity::NodeIdentity testIdentity(std::uint8_t fill) {
  return *identity::NodeIdentity::FromSeed(base::Bytes(32, fill));
}

Signer signerFor(const identity::NodeIdentity& id) {
  // The identity is captured by value, so the signer stays usable after the caller's object is
  // gone.
  return [id](base::ByteView input) -> base::Result<base::Bytes> {
    auto sig = id.Sign(input);
    return base::Bytes(sig.begin(), sig.end());
  };
}

// The ring has one entry, filed under the public hash, so an envelope must carry that hash as its
// kid to find the key.
KeyRing ringFor(const identity::NodeIdentity& id) {
  auto pub = id.Public();
  return KeyRing{{id.PublicHash(), base::Bytes(pub.begin(), pub.end())}};
}

// An envelope written field by field, so that any field can be wrong.
struct Fields {
  std::int64_t v = 1;
  std::string domain{kDomainPairBundle};
  std::string kid;
  std::string payloadJSON = R"({"name":"a","count":1})";
  // The signature still covers payloadJSON, not this text. The cases that set it expect the
  // payload error, which shows that the encoding is judged before the signature.
  std::optional<std::string> payloadText;  // replaces the encoded payload
  // What is signed; defaults to the envelope's own values.
  std::optional<std::string> signDomain, signKid, signPayload;
  std::optional<base::Bytes> sig;  // replaces the signature
  std::string extraKey;

  std::string Build(const identity::NodeIdentity& id) const {
    // Overrides change what is signed while the envelope keeps its own values. With signKid
    // "someone-else" the envelope still names the trusted kid, so the key lookup succeeds and the
    // signature check has to fail. The signed version is 1 even when v is 2.
    base::Bytes input = SigningInput(1, signDomain.value_or(domain), signKid.value_or(kid),
                                     base::AsBytes(signPayload.value_or(payloadJSON)));
    auto made = id.Sign(input);
    // A replacement goes in at whatever length it has, which is how the 63-byte and 65-byte
    // signatures reach the envelope.
    base::Bytes signature = sig.value_or(base::Bytes(made.begin(), made.end()));
    base::JsonWriter w;
    w.BeginObject();
    w.Key("v").Int(v);
    w.Key("domain").String(domain);
    w.Key("kid").String(kid);
    w.Key("payload").String(payloadText.value_or(base::EncodeBase64URL(base::AsBytes(payloadJSON))));
    w.Key("sig").String(base::EncodeBase64URL(signature));
    if (!extraKey.empty()) w.Key(extraKey).Int(1);
    w.EndObject();
    return w.Take();
  }
};

TEST(Envelope, SignWithThenVerifyReturnsThePayload) {
  auto id = testIdentity(1);
  Claims in{"hub <&> one", 42};
  auto env = SignWith(id.PublicHash(), kDomainPairBundle, in, signerFor(id));
  ASSERT_TRUE(env) << env.error().Message();
  auto parsed = nlohmann::ordered_json::parse(*env);
  std::vector<std::string> keys;
  // ordered_json keeps the members in document order, so this list shows the order on the wire and
  // not a sorted one.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "domain", "kid", "payload", "sig"}));
  auto payload = base::DecodeBase64URL(parsed["payload"].get<std::string>());
  EXPECT_EQ(base::AsText(*payload), R"({"name":"hub \u003c\u0026\u003e one","count":42})");

  Claims out;
  auto ok = Verify(*env, kDomainPairBundle, ringFor(id), out);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.count, 42);
}

// OpenSSL as the outside judge of the signing input and signature.
TEST(Envelope, SigningInputVerifiesWithOpenSSL) {
  auto id = testIdentity(2);
  auto env = SignWith(id.PublicHash(), kDomainSixFourAck, Claims{"x", 1}, signerFor(id));
  ASSERT_TRUE(env);
  auto parsed = nlohmann::ordered_json::parse(*env);
  auto payload = *base::DecodeBase64URL(parsed["payload"].get<std::string>());
  auto sig = *base::DecodeBase64URL(parsed["sig"].get<std::string>());
  // Built from the decoded payload bytes, not from a fresh encoding of Claims, because the
  // signature covers the bytes as carried.
  base::Bytes input = SigningInput(1, kDomainSixFourAck, id.PublicHash(), payload);
  // The first 24 bytes are the 23-character prefix and its NUL. Changing either would invalidate
  // envelopes signed earlier.
  ASSERT_EQ(std::string(input.begin(), input.begin() + 24), std::string(kEnvelopeSigningPrefix) + '\0');
  EXPECT_EQ(kEnvelopeSigningPrefix.size(), 23u);

  // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/korvane-envelope-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  auto write = [&](const char* name, base::ByteView data) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  };
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte header and the key.
  auto header = *base::DecodeHex("302a300506032b6570032100");
  auto pub = id.Public();
  // The 12 header bytes plus the 32 key bytes make the 44-byte structure that the PEM wraps.
  header.insert(header.end(), pub.begin(), pub.end());
  std::string pem = identity::EncodePEM("PUBLIC KEY", header);
  write("pub.pem", base::AsBytes(pem));
  write("input.bin", input);
  write("sig.bin", sig);
  std::string base = "openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in ";
  std::string sigArg = " -sigfile " + (dir / "sig.bin").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system((base + (dir / "input.bin").string() + sigArg).c_str()), 0);
  // Flips the lowest bit of the payload's last byte, turning "}" (0x7d) into "|" (0x7c). The same
  // key and signature must now be refused, which proves that the earlier success depended on the
  // input.
  input.back() ^= 1;
  write("tampered.bin", input);
  EXPECT_NE(std::system((base + (dir / "tampered.bin").string() + sigArg).c_str()), 0);
  std::filesystem::remove_all(dir);
}

TEST(Envelope, VerifyChecksInOrder) {
  auto id = testIdentity(3);
  auto other = testIdentity(4);
  const std::string kid = id.PublicHash();
  KeyRing ring = ringFor(id);
  // Files a key of 31 bytes under the right key ID, so the lookup finds an entry and its length
  // alone makes it untrusted.
  KeyRing shortKey{{kid, base::Bytes(31, 1)}};

  // Starts from a valid envelope, applies one change and signs with id. The signature follows the
  // changed domain or kid, so those cases fail on the field itself and not on a stale signature.
  auto with = [&](auto change) {
    Fields f;
    f.kid = kid;
    change(f);
    return f.Build(id);
  };
  const std::string good = with([](Fields&) {});
  // Pads with trailing spaces to exactly 262144 bytes, which must still verify. The over-limit
  // case adds one more space, 262145 in all, and must fail on size alone.
  std::string exact = good + std::string(kMaxEnvelopeSize - good.size(), ' ');
  std::string reordered = nlohmann::ordered_json::parse(good).dump();  // same keys
  {
    auto j = nlohmann::ordered_json::parse(good);
    nlohmann::ordered_json r;
    // Inserting the keys backwards makes ordered_json print them backwards. The signature holds
    // because the signing input has its own fixed field order, independent of the JSON layout.
    for (const char* k : {"sig", "payload", "kid", "domain", "v"}) r[k] = j[k];
    reordered = r.dump();
  }

  // A null keys pointer means the normal ring, and domain is the one the caller expects, not the
  // one in the envelope. Setting both to KORVANE-OTHER-v1 shows that matching is not enough: the
  // domain must also be an allowed one.
  struct Case {
    std::string name;
    std::string envelope;
    std::string error;  // "" = verifies; ends in ": " = prefix only
    const KeyRing* keys = nullptr;
    std::string domain{kDomainPairBundle};
  };
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"exactly the size limit", exact, ""},
      {"keys in another order", reordered, ""},
      {"trailing white space", good + "\n \t\n", ""},
      {"empty", "", "signed envelope size is invalid"},
      {"over the size limit", exact + " ", "signed envelope size is invalid"},
      {"not JSON", "{", "decode signed envelope: "},
      {"unknown key", with([](Fields& f) { f.extraKey = "x"; }), "decode signed envelope: json: unknown field \"x\""},
      {"second value", good + "{}", "trailing JSON value after signed envelope"},
      {"trailing text", good + "x", "trailing data after signed envelope: "},
      {"version 2", with([](Fields& f) { f.v = 2; }), "signed envelope version, domain, or key ID is invalid"},
      {"domain case", with([](Fields& f) { f.domain = "korvane-pair-bundle-v2"; }),
       "signed envelope version, domain, or key ID is invalid"},
      {"other allowed domain", with([](Fields& f) { f.domain = std::string(kDomainSixFourAck); }),
       "signed envelope version, domain, or key ID is invalid"},
      {"expected domain not allowed", with([](Fields& f) { f.domain = "KORVANE-OTHER-v1"; }),
       "signed envelope version, domain, or key ID is invalid", nullptr, "KORVANE-OTHER-v1"},
      {"kid of 129", with([](Fields& f) { f.kid = std::string(129, 'a'); }),
       "signed envelope version, domain, or key ID is invalid"},
      {"kid with slash", with([](Fields& f) { f.kid = "a/b"; }), "signed envelope version, domain, or key ID is invalid"},
      {"kid non-ASCII", with([](Fields& f) { f.kid = "caf\xc3\xa9"; }),
       "signed envelope version, domain, or key ID is invalid"},
      {"empty kid", with([](Fields& f) { f.kid = ""; }), "signed envelope version, domain, or key ID is invalid"},
      {"unknown kid", with([&](Fields& f) { f.kid = other.PublicHash(); }), "signed envelope key ID is not trusted"},
      {"31-byte key", good, "signed envelope key ID is not trusted", &shortKey},
      {"padded payload", with([](Fields& f) { f.payloadText = base::EncodeBase64URL(base::AsBytes(f.payloadJSON)) + "="; }),
       "signed envelope payload is invalid"},
      {"standard alphabet payload", with([](Fields& f) { f.payloadText = "ab+/"; }), "signed envelope payload is invalid"},
      {"empty payload", with([](Fields& f) { f.payloadText = ""; }), "signed envelope payload is invalid"},
      {"63-byte signature", with([](Fields& f) { f.sig = base::Bytes(63, 1); }),
       "signed envelope signature encoding is invalid"},
      {"65-byte signature", with([](Fields& f) { f.sig = base::Bytes(65, 1); }),
       "signed envelope signature encoding is invalid"},
      {"signed for another domain", with([](Fields& f) { f.signDomain = std::string(kDomainPairRecoveryBundle); }),
       "signed envelope signature is invalid"},
      {"signed for another kid", with([](Fields& f) { f.signKid = "someone-else"; }),
       "signed envelope signature is invalid"},
      {"signed another payload", with([](Fields& f) { f.signPayload = R"({"name":"b","count":1})"; }),
       "signed envelope signature is invalid"},
      {"payload with unknown key", with([](Fields& f) { f.payloadJSON = R"({"name":"a","extra":1})"; }),
       "decode verified payload: json: unknown field \"extra\""},
      {"payload of another type", with([](Fields& f) { f.payloadJSON = R"([1])"; }), "decode verified payload: "},
      {"payload followed by a value", with([](Fields& f) { f.payloadJSON = R"({"name":"a"} {})"; }),
       "trailing JSON value after verified payload"},
      {"payload followed by text", with([](Fields& f) { f.payloadJSON = R"({"name":"a"} x)"; }),
       "trailing data after verified payload: "},
      {"payload with trailing space", with([](Fields& f) { f.payloadJSON = "{\"name\":\"a\"}\n "; }), ""},
  };
  for (const auto& c : cases) {
    // These values cannot come from a payload used here, so any write to the destination shows up
    // in the check at the end of the loop.
    Claims out{"untouched", -1};
    auto r = Verify(c.envelope, c.domain, c.keys != nullptr ? *c.keys : ring, out);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      continue;
    }
    // ASSERT ends the test here, because the lines below read an error that a successful result
    // does not hold.
    ASSERT_FALSE(r) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
      // A prefix ending in ": " promises detail from the decoder, so the message must be longer
      // than the prefix.
      EXPECT_GT(r.error().Message().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    // Failing cases alone get here, among them payloads that are correctly signed but do not
    // decode. Claims::ReadJSON builds a separate record, and the Verify template assigns it only
    // on success.
    EXPECT_EQ(out.name, "untouched") << c.name << ": destination filled on failure";
  }
}

TEST(Envelope, SignWithRefusesBadParametersWithoutCallingTheSigner) {
  auto id = testIdentity(5);
  int calls = 0;
  // Wraps a working signer, so a count of zero means the parameters were refused before any
  // signing was tried.
  Signer counting = [&](base::ByteView input) -> base::Result<base::Bytes> {
    ++calls;
    return signerFor(id)(input);
  };
  Claims c{"a", 1};
  EXPECT_EQ(SignWith(id.PublicHash(), "KORVANE-OTHER-v1", c, counting).error().Message(), "invalid signing parameters");
  EXPECT_EQ(SignWith("", kDomainPairBundle, c, counting).error().Message(), "invalid signing parameters");
  EXPECT_EQ(SignWith("a/b", kDomainPairBundle, c, counting).error().Message(), "invalid signing parameters");
  // An empty std::function would throw when called, so it has to be refused along with the other
  // parameters.
  EXPECT_EQ(SignWith(id.PublicHash(), kDomainPairBundle, c, Signer{}).error().Message(), "invalid signing parameters");
  EXPECT_EQ(calls, 0);

  // Zero-filled and half the required 64 bytes. A result of the wrong length gives the same
  // message as a signer that reports an error, and the signer's own text, "hsm offline", is not
  // passed on.
  Signer short32 = [](base::ByteView) -> base::Result<base::Bytes> { return base::Bytes(32, 0); };
  Signer failing = [](base::ByteView) -> base::Result<base::Bytes> { return base::Fail(base::Error("hsm offline")); };
  EXPECT_EQ(SignWith(id.PublicHash(), kDomainPairBundle, c, short32).error().Message(), "signing operation failed");
  EXPECT_EQ(SignWith(id.PublicHash(), kDomainPairBundle, c, failing).error().Message(), "signing operation failed");

  // Passed as a PayloadWriter, this selects the non-template overload. Unlike a signer's error,
  // the writer's text is kept after the prefix, and the count below stays at zero because the
  // payload is written before the signer is called.
  PayloadWriter broken = [](base::JsonWriter&) -> base::Result<void> { return base::Fail(base::Error("bad value")); };
  EXPECT_EQ(SignWith(id.PublicHash(), kDomainPairBundle, broken, counting).error().Message(),
            "marshal signed payload: bad value");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace korvane::credential
