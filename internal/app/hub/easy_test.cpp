// The EASY dialogue and its pieces, with a scripted runner in place of the
// OpenSSH tools.
#include "internal/app/hub/easy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/app/hub/easy_test_util.hpp"
#include "internal/app/hub/run.hpp"
#include "internal/base/text.hpp"

namespace korvane::app::hub {
namespace {

using namespace std::chrono_literals;
using easytest::ExpectOutcome;
using easytest::ScopedEnv;
using easytest::ScriptedRunner;
using easytest::TempDir;

// Real host keys and the fingerprints ssh-keygen -lf -E sha256 prints for them.
constexpr std::string_view kEd25519Blob = "AAAAC3NzaC1lZDI1NTE5AAAAIIXGEvUj7Po5SQn/nXaHDSm8kiZ22jSAVQj8s+qcFudU";
// A SHA-256 digest has 32 bytes, which is 43 Base64 characters without padding; with "SHA256:" in
// front the whole text is 50 characters long.
constexpr std::string_view kEd25519Fingerprint = "SHA256:1U0h85owBnYf8qcM9L4Js3rWgZ8eFFxZn/e3t+Q4v1c";
constexpr std::string_view kEcdsaBlob =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBLwhVOSeJrqec0WnOs6VpXy9mTh6/W7EK1CCWCZ23Y+RKmzm5FlUSs9b6XTNgp"
    "7cXuBaPJmQONRA1GKOqR7mh3Y=";
constexpr std::string_view kEcdsaFingerprint = "SHA256:nbi8pMZsHFhK6/5DE3ivXLbFsdPSq6MfpOCdfhY0oQ8";

// The listing and prompt of the confirmation for the two keys, in English.
const std::string kConfirmation =
    "Compare the SSH host-key fingerprint through an independent Kharej console/provider channel:\n"
    "  ssh-ed25519  " + std::string(kEd25519Fingerprint) + "\n"
    "  ecdsa-sha2-nistp256  " + std::string(kEcdsaFingerprint) + "\n"
    "Type the exact verified SHA256 fingerprint: ";

// ECDSA stands first here while the confirmation lists Ed25519 first, so the displayed order has
// to come from the parser and not from the scan. The brackets are the known-hosts form for a port
// other than 22.
const std::string kScanOutput = "[kharej.example]:2222 ecdsa-sha2-nistp256 " + std::string(kEcdsaBlob) + "\n" +
                                "[kharej.example]:2222 ssh-ed25519 " + std::string(kEd25519Blob) + "\n";

// A key blob of `algorithm` with `n` as its key material; `name` overrides
// the name inside the blob.
std::string syntheticBlob(std::string_view algorithm, std::uint8_t n, std::optional<std::string> name = {}) {
  // Builds the SSH wire form: a four-byte big-endian length and the name, then a four-byte length
  // of 32 and 32 bytes of n. Just the lowest length byte is filled, so a name must stay below 256
  // bytes. For "ssh-ed25519" that gives 4 + 11 + 4 + 32 = 51 bytes, and another n gives another
  // fingerprint.
  const std::string inner = name.value_or(std::string(algorithm));
  base::Bytes blob = {0, 0, 0, static_cast<std::uint8_t>(inner.size())};
  blob.insert(blob.end(), inner.begin(), inner.end());
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), 32, n);
  return base::EncodeBase64Std(blob);
}

// ---- line input and the three target prompts ----

TEST(EasyInputTest, ReadEasyLine) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::optional<std::string> want;
    std::string err;
  };
  // The limit counts the bytes in front of the newline: "abc" and a carriage return are 4 and fail
  // a limit of 3, although the returned line would have 3. "EOF" is reported when nothing at all
  // was read; an empty line is a valid, empty result.
  const std::vector<Case> cases = {
      {"abc\n", 10, "abc", ""},
      {"abc\r\n", 10, "abc", ""},
      {"abc", 10, "abc", ""},      // the end of input ends the line
      {"abc\r", 10, "abc", ""},    // also without its carriage return
      {"a\r\r\n", 10, "a\r", ""},  // only one is dropped
      {"\n", 10, "", ""},
      {"", 10, std::nullopt, "EOF"},
      {"abc\n", 3, "abc", ""},
      {"abcd\n", 3, std::nullopt, "input is too long"},
      {"abc\r\n", 3, std::nullopt, "input is too long"},  // the carriage return counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.input) + " limit " + std::to_string(c.limit));
    cli::StringReader in(c.input);
    // A new reader for each case, because it may hold bytes past the line it returned and would
    // carry them into the next case.
    easyLineReader reader(in);
    auto r = readEasyLine(reader, c.limit);
    ExpectOutcome(r, c.want, c.err);
  }
}

// A reader that hands out everything it has in one read, as a terminal does
// with lines typed ahead.
TEST(EasyInputTest, LinesTypedAheadAreKeptAcrossPrompts) {
  cli::StringReader in("kharej.example\nops\n2222\n");
  // One reader has to serve the whole dialogue. The first read already takes in all three lines,
  // and a second reader would find the input empty.
  easyLineReader reader(in);
  cli::StringWriter out;
  auto target = promptEasyTarget(reader, out);
  ASSERT_TRUE(target.has_value()) << target.error().Message();
  EXPECT_EQ(target->Host, "kharej.example");
  EXPECT_EQ(target->User, "ops");
  EXPECT_EQ(target->Port, 2222);
  // The prompts run together because the newline a person types is echoed by the terminal and
  // isn't part of what the program writes.
  EXPECT_EQ(out.str(), "Kharej hostname: SSH user [root]: SSH port [22]: ");
}

TEST(EasyInputTest, PromptEasyTarget) {
  struct Case {
    std::string input;
    std::optional<easyTarget> want;
    std::string err;
  };
  // A blank user or port takes the default, a blank host is refused. The port field holds five
  // characters, so "00022" is 22 and "000022" is too long before it is looked at as a number. Each
  // answer is checked before the next prompt: "bad_host" reports the host and not the end of input
  // that follows it.
  const std::vector<Case> cases = {
      {"Example.COM.\n\n\n", easyTarget{"example.com", "root", 22}, ""},
      {" 2001:DB8:0:0:0:0:0:1 \n _svc \n00022\n", easyTarget{"2001:db8::1", "_svc", 22}, ""},
      {"192.0.2.7\nops.user-1\n65535\n", easyTarget{"192.0.2.7", "ops.user-1", 65535}, ""},
      {"\n", std::nullopt, "hub EASY: read Kharej hostname: a value is required"},
      {"", std::nullopt, "hub EASY: read Kharej hostname: EOF"},
      {std::string(254, 'a') + "\n", std::nullopt, "hub EASY: read Kharej hostname: input is too long"},
      {"bad_host\n", std::nullopt,
       "hub EASY: Kharej hostname: use an IPv4/IPv6 literal or a valid ASCII DNS hostname"},
      {"example.com\n1ops\n", std::nullopt, "hub EASY: SSH user: contains an unsupported character"},
      {"example.com\n" + std::string(65, 'a') + "\n", std::nullopt, "hub EASY: read SSH user: input is too long"},
      {"example.com\nops\n", std::nullopt, "hub EASY: read SSH port: EOF"},
      {"example.com\nops\n0\n", std::nullopt, "hub EASY: SSH port must be 1..65535"},
      {"example.com\nops\n65536\n", std::nullopt, "hub EASY: SSH port must be 1..65535"},
      {"example.com\nops\n22a\n", std::nullopt, "hub EASY: SSH port must be 1..65535"},
      {"example.com\nops\n+22\n", std::nullopt, "hub EASY: SSH port must be 1..65535"},
      {"example.com\nops\n000022\n", std::nullopt, "hub EASY: read SSH port: input is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.input));
    cli::StringReader in(c.input);
    easyLineReader reader(in);
    cli::StringWriter out;
    auto r = promptEasyTarget(reader, out);
    ExpectOutcome(r, c.want, c.err);
  }
}

TEST(EasyInputTest, ValidateEasyHost) {
  const std::map<std::string, std::string> good = {
      {"Example.COM.", "example.com"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"a-b.c9", "a-b.c9"},
      {"localhost", "localhost"},
      {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
      // Numeric forms the resolver reads as an IPv4 address name that address.
      {"2130706433", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"10.1.2", "10.1.0.2"},
      {"0xc0a80001.", "192.168.0.1"},
      // Digits that encode no address stay a name.
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"4294967296", "4294967296"},
  };
  for (const auto& [in, want] : good) {
    auto r = validateEasyHost(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want);
  }
  // Without its final dot this is 255 characters, above the 253 that DNS allows, while its
  // three-letter labels are fine; so the total length alone decides.
  std::string longName;
  for (int i = 0; i < 64; ++i) longName += "abc.";  // 256 characters
  // The label of 64 letters is one over the limit that the good list reaches with 63. One trailing
  // dot may be dropped but not two. Brackets and ":22" are refused because the port has a prompt
  // of its own, and a zone such as "%eth0" isn't part of the address.
  for (const std::string& bad : std::vector<std::string>{"", ".", "under_score", "-lead.example", "trail-.example",
                                                         "a..b",
                                std::string(64, 'a') + ".b", "fe80::1%eth0", "caf\xc3\xa9.example", "a b",
                                "example.com..", longName, "[::1]", "host:22"}) {
    auto r = validateEasyHost(bad);
    // The text after << is evaluated when the assertion fails, that is when there is a value, so
    // reading *r is valid there.
    ASSERT_FALSE(r.has_value()) << bad << " -> " << *r;
    EXPECT_EQ(r.error().Message(), "use an IPv4/IPv6 literal or a valid ASCII DNS hostname");
  }
}

TEST(EasyInputTest, ValidateEasySSHUser) {
  // A name may start with a letter or an underscore; dots, hyphens and digits are for the later
  // places. 64 characters is the longest that passes.
  for (const std::string& ok : std::vector<std::string>{"root", "_svc", "ops.user-1", "A", std::string(64, 'u')}) {
    EXPECT_TRUE(validateEasySSHUser(ok).has_value()) << ok;
  }
  struct Case {
    std::string user;
    std::string err;
  };
  const std::string tooLong = "must be 1..64 safe characters", unsupported = "contains an unsupported character";
  // The length is judged before the characters, so an empty name and one of 65 letters get the
  // length message. The next three consist of permitted characters but start with the wrong one.
  for (const auto& c : {Case{"", tooLong}, Case{std::string(65, 'u'), tooLong}, Case{"1ops", unsupported},
                        Case{"-ops", unsupported}, Case{".ops", unsupported}, Case{"op s", unsupported},
                        Case{"ops@x", unsupported}}) {
    auto r = validateEasySSHUser(c.user);
    ASSERT_FALSE(r.has_value()) << c.user;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

// ---- the invoking identity ----

TEST(EasyIdentityTest, ResolveEasyLocalIdentity) {
  // The home directory is written with a doubled slash and a "." part, so the expected "/home/ops"
  // shows that the path is cleaned. The other two accounts have a home that can't be used.
  const std::map<std::string, easyAccount> byName = {
      {"ops", {"ops", "/home//ops/./"}}, {"nohome", {"nohome", ""}}, {"relative", {"relative", "home/x"}}};
  const std::map<uid_t, easyAccount> byID = {{0, {"root", "/root"}}, {1000, {"ops", "/home/ops"}}};
  // Builds a source whose lookups read the two maps above by reference, so the maps have to
  // outlive the cases. Nothing depends on the real environment or on the accounts of the machine.
  auto source = [&](uid_t uid, std::optional<std::string> sudoUser, std::optional<std::string> sock) {
    easyIdentitySource s;
    s.Uid = uid;
    s.SudoUser = std::move(sudoUser);
    s.AuthSock = std::move(sock);
    s.LookupID = [&](uid_t id) -> base::Result<easyAccount> {
      if (!byID.contains(id)) return base::Fail(base::Errorf("user: unknown userid {}", id));
      return byID.at(id);
    };
    s.LookupName = [&](std::string_view name) -> base::Result<easyAccount> {
      if (!byName.contains(std::string(name))) return base::Fail(base::Errorf("user: unknown user {}", name));
      return byName.at(std::string(name));
    };
    return s;
  };
  struct Case {
    const char* name;
    easyIdentitySource src;
    std::optional<easyLocalIdentity> want;
    std::string err;
  };
  // Just root looks at SUDO_USER: for uid 1000 it names "nohome", which would fail if it were
  // used. The value is trimmed first, and "1ops" is refused by its form before a lookup could call
  // it unknown. A blank socket path counts as no agent, and root named as its own sudo user needs
  // no sudo.
  const std::vector<Case> cases = {
      {"root through sudo", source(0, " ops ", "/run/agent"), easyLocalIdentity{"ops", "/home/ops", true, true}, ""},
      {"root through sudo, no agent", source(0, "ops", "  "), easyLocalIdentity{"ops", "/home/ops", true, false}, ""},
      {"root with SUDO_USER root", source(0, "root", std::nullopt), easyLocalIdentity{"root", "/root", false, false},
       ""},
      {"root without SUDO_USER", source(0, std::nullopt, "/s"), easyLocalIdentity{"root", "/root", false, true}, ""},
      {"an operator's own run ignores SUDO_USER", source(1000, "nohome", std::nullopt),
       easyLocalIdentity{"ops", "/home/ops", false, false}, ""},
      {"invalid SUDO_USER", source(0, "1ops", std::nullopt), std::nullopt, "SUDO_USER is invalid"},
      {"unknown SUDO_USER", source(0, "ghost", std::nullopt), std::nullopt, "user: unknown user ghost"},
      {"unknown current user", source(4242, std::nullopt, std::nullopt), std::nullopt, "user: unknown userid 4242"},
      {"no home", source(0, "nohome", std::nullopt), std::nullopt, "invoking user has no absolute home directory"},
      {"relative home", source(0, "relative", std::nullopt), std::nullopt,
       "invoking user has no absolute home directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolveEasyLocalIdentity(c.src);
    ExpectOutcome(r, c.want, c.err);
  }
  // The real lookup finds whoever runs the test.
  auto self = resolveEasyLocalIdentity();
  // This part uses the real account database, so whoever runs the tests needs an entry there with
  // an absolute home directory.
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  EXPECT_EQ(self->Home.front(), '/');
}

// ---- host keys ----

TEST(EasyHostKeysTest, ParsesAndOrdersRealKeys) {
  // The input has one comment line and each key twice, four key lines in all, and must shrink to
  // two keys. The fingerprints are compared with fixed text, which ties the parser's digest to the
  // one an operator sees in ssh-keygen.
  auto keys = parseEasyHostKeys("# kharej.example:2222 SSH-2.0-OpenSSH_9.2p1\n" + kScanOutput + kScanOutput);
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u) << "the same key twice is shown once";
  EXPECT_EQ((*keys)[0].Algorithm, "ssh-ed25519");
  EXPECT_EQ((*keys)[0].Blob, kEd25519Blob);
  EXPECT_EQ((*keys)[0].Fingerprint, kEd25519Fingerprint);
  EXPECT_EQ((*keys)[1].Algorithm, "ecdsa-sha2-nistp256");
  EXPECT_EQ((*keys)[1].Blob, kEcdsaBlob);
  EXPECT_EQ((*keys)[1].Fingerprint, kEcdsaFingerprint);
}

TEST(EasyHostKeysTest, SkipsUnusableLines) {
  // This blob is valid by itself but appears below on lines with the wrong number of fields, so
  // those lines can be refused for their shape alone.
  const std::string ed = syntheticBlob("ssh-ed25519", 1);
  std::string output;
  output += "host ssh-rsa " + syntheticBlob("ssh-rsa", 2) + "\n";                      // other algorithm
  // The names differ by one number, so a match on the "ecdsa-sha2-" prefix would let this one in.
  output += "host ecdsa-sha2-nistp384 " + syntheticBlob("ecdsa-sha2-nistp384", 3) + "\n";
  output += "host ssh-ed25519 " + syntheticBlob("ssh-ed25519", 4, "ssh-ed25518") + "\n";  // blob names another
  output += "host ssh-ed25519 " + syntheticBlob("ssh-ed25519", 5, "ssh-ed2551") + "\n";   // shorter name
  output += "host ssh-ed25519 " + syntheticBlob("ssh-ed25519", 5, "") + "\n";             // zero length
  // Four characters decode to 3 bytes, fewer than the length field in front of the name needs, so
  // the parser has to check the size before reading it.
  output += "host ssh-ed25519 AAAA\n";                                                  // 3 bytes
  output += "host ssh-ed25519 not*base64\n";
  output += "host ssh-ed25519 " + ed + " comment\n";  // four fields
  output += "ssh-ed25519 " + ed + "\n";               // two fields
  output += "   \n\t\n";
  // With all lines skipped the result is an error and not an empty list, so the caller can't go on
  // to a confirmation without choices.
  auto none = parseEasyHostKeys(output);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "server offered neither Ed25519 nor ECDSA P-256");

  // The same unusable lines now stand in front of a good one and must not spoil it. Its fields are
  // separated by a tab and two blanks and it ends in blanks and a carriage return, so splitting
  // goes by white space of any length.
  auto one = parseEasyHostKeys(output + "  host\tssh-ed25519  " + ed + "  \r\n");
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Blob, ed);
}

TEST(EasyHostKeysTest, BoundsAndOrder) {
  std::string eight, nine;
  // Even numbers become ECDSA and odd ones Ed25519: numbers 0 to 7 give four of each, number 8 is
  // the fifth ECDSA key and the ninth in all. The running number is also the key material, so no
  // two are equal and none is dropped as a duplicate.
  for (std::uint8_t i = 0; i < 9; ++i) {
    const std::string algorithm = i % 2 == 0 ? "ecdsa-sha2-nistp256" : "ssh-ed25519";
    const std::string line = "h " + algorithm + " " + syntheticBlob(algorithm, i) + "\n";
    if (i < 8) eight += line;
    nine += line;
  }
  auto keys = parseEasyHostKeys(eight);
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 8u);
  for (std::size_t i = 1; i < keys->size(); ++i) {
    const auto& a = (*keys)[i - 1];
    const auto& b = (*keys)[i];
    const bool aEd = a.Algorithm == "ssh-ed25519", bEd = b.Algorithm == "ssh-ed25519";
    // For two bools > means true before false, which puts Ed25519 first. Within one algorithm the
    // fingerprints must rise strictly, so equal neighbours would fail as well.
    EXPECT_TRUE(aEd > bEd || (aEd == bEd && a.Fingerprint < b.Fingerprint)) << i;
  }
  EXPECT_EQ((*keys)[0].Algorithm, "ssh-ed25519");

  // Nine distinct usable keys are refused as a whole; the list isn't cut to the first eight, which
  // could hide the very key the operator has to compare.
  auto many = parseEasyHostKeys(nine);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Message(), "too many host keys");

  // An empty text and one of 32769 bytes, one over the runner's output limit, share a message. The
  // long one is a single comment line, so without the size check it would be reported as a scan
  // without usable keys.
  for (const std::string& bad : {std::string(), std::string(32769, '#')}) {
    auto r = parseEasyHostKeys(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "no bounded host-key response");
  }
}

TEST(EasyHostKeysTest, ConfirmationMustBeExact) {
  auto keys = parseEasyHostKeys(kScanOutput);
  ASSERT_TRUE(keys.has_value());
  const std::string fp(kEcdsaFingerprint);
  const std::string noMatch = "hub EASY: host-key fingerprint was not an exact match; no SSH command was run";
  // Base64 tells upper from lower case, so the lower-case text stands for a different digest and
  // must not be accepted as a convenience.
  std::string lower = fp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string answer;
    std::optional<easyHostKey> want;
    std::string err;
  };
  // The parser's order is fixed, Ed25519 first, so the indexes are known whatever order the scan
  // had.
  const easyHostKey ed = (*keys)[0], ecdsa = (*keys)[1];
  ASSERT_EQ(ecdsa.Fingerprint, kEcdsaFingerprint);
  // Surrounding blanks and the carriage return are removed, and nothing else is forgiven:
  // substr(7) leaves out "SHA256:" and fails. The answer also selects the key, so the operator may
  // confirm the second one listed. A line of 81 characters is refused while it is being read.
  const std::vector<Case> cases = {
      {fp + "\n", ecdsa, ""},
      {"  " + std::string(kEd25519Fingerprint) + " \r\n", ed, ""},
      {fp.substr(7) + "\n", std::nullopt, noMatch},
      {lower + "\n", std::nullopt, noMatch},
      {"\n", std::nullopt, "hub EASY: read host-key confirmation: a value is required"},
      {std::string(81, 'x') + "\n", std::nullopt, "hub EASY: read host-key confirmation: input is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    cli::StringReader in(c.answer);
    easyLineReader reader(in);
    cli::StringWriter out;
    auto r = confirmEasyHostKey(reader, out, "en", *keys);
    // The listing and the prompt are written before the answer is read, so the output is the same
    // for good and bad answers.
    EXPECT_EQ(out.str(), kConfirmation);
    ExpectOutcome(r, c.want, c.err);
  }
  cli::StringReader in(fp + "\n");
  easyLineReader reader(in);
  cli::StringWriter out;
  ASSERT_TRUE(confirmEasyHostKey(reader, out, "fa", *keys).has_value());
  // rfind with position 0 looks at the start alone, so this is a "starts with" test. The order of
  // the keys is the same in both languages.
  EXPECT_EQ(out.str().rfind("اثر انگشت host key را از کنسول/پنل مستقل Kharej تطبیق دهید:\n  ssh-ed25519  ", 0), 0u);
}

// ---- the pin file ----

TEST(EasyPinTest, PinLineAndFile) {
  const easyHostKey key{"ssh-ed25519", std::string(kEd25519Blob), std::string(kEd25519Fingerprint)};
  const std::string rest = " ssh-ed25519 " + std::string(kEd25519Blob) + "\n";
  // ssh looks a host up as "[host]:port" when the port isn't 22 and as the bare name when it is.
  // The pin line has to follow the same form, for IPv6 too, or strict checking would find no key
  // for the host.
  EXPECT_EQ(easyPinLine(key, {"kharej.example", "ops", 2222}), "[kharej.example]:2222" + rest);
  EXPECT_EQ(easyPinLine(key, {"kharej.example", "ops", 22}), "kharej.example" + rest);
  EXPECT_EQ(easyPinLine(key, {"2001:db8::1", "ops", 22}), "2001:db8::1" + rest);
  EXPECT_EQ(easyPinLine(key, {"2001:db8::1", "ops", 2222}), "[2001:db8::1]:2222" + rest);

  TempDir tmp;
  ScopedEnv env({{"TMPDIR", tmp.path()}});
  // Under this umask a file created with 0644 would end up as 0600. The wider mode is needed when
  // the hub runs as root and ssh runs through sudo as another account, which then has to read the
  // file. The old mask is put back before the first assertion could leave the test.
  const mode_t oldMask = ::umask(077);  // the mode does not depend on the caller's umask
  auto pin = createEasyPinnedFile(key, {"kharej.example", "ops", 2222});
  ::umask(oldMask);
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  EXPECT_EQ(pin->Path.rfind(tmp.path() + "/korvane-known-hosts-", 0), 0u) << pin->Path;
  struct stat st {};
  // lstat reports on the entry itself, so a link to a regular file wouldn't pass for one.
  ASSERT_EQ(::lstat(pin->Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::stringstream content;
  content << std::ifstream(pin->Path).rdbuf();
  EXPECT_EQ(content.str(), easyPinLine(key, {"kharej.example", "ops", 2222}));

  // The same key and target again must give another name, so two runs at the same time don't share
  // a file and one can't remove the other's.
  auto second = createEasyPinnedFile(key, {"kharej.example", "ops", 2222});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->Path, pin->Path);
  pin->Remove();
  second->Remove();
  EXPECT_TRUE(tmp.entries().empty());

  // This nested setting replaces the first TMPDIR for the rest of the test. The directory isn't
  // created on demand, and the system's own error text has to reach the caller.
  ScopedEnv missing({{"TMPDIR", tmp.path() + "/missing"}});
  auto failed = createEasyPinnedFile(key, {"kharej.example", "ops", 22});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("no such file or directory"), std::string::npos) << failed.error().Message();
}

// ssh splits the known-hosts option at blanks and quotes and expands "%",
// "$" and "~" in it: a temporary directory that would need quoting is
// refused before any file is made.
TEST(EasyPinTest, TemporaryDirectoryMustNeedNoQuotingForSSH) {
  const easyHostKey key{"ssh-ed25519", std::string(kEd25519Blob), std::string(kEd25519Fingerprint)};
  TempDir tmp;
  // Each name has one character that ssh would split at, unquote or expand in the option's value;
  // "a%d", for example, would have its "%d" replaced by a home directory.
  for (std::string_view name : {"a b", "a%d", "a$HOME", "a'b", "a\"b", "a\\b", "a\tb", "~a"}) {
    SCOPED_TRACE(name);
    const std::string dir = tmp.path() + "/" + std::string(name);
    // The directory really exists, so the refusal must come from its name and not from a failure
    // to create the file in it.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ScopedEnv env({{"TMPDIR", dir}});
    auto pin = createEasyPinnedFile(key, {"kharej.example", "ops", 22});
    ASSERT_FALSE(pin.has_value()) << pin->Path;
    EXPECT_EQ(pin.error().Message(), "TMPDIR " + base::Quote(dir) +
                                         " is not an absolute path of letters, digits and \"/._+-\" that ssh would "
                                         "read literally");
    // The directory is listed after the refusal; an entry found here means that a file was made
    // before the path was checked.
    for (const auto& e : std::filesystem::directory_iterator(dir)) ADD_FAILURE() << e.path();
  }
  // A relative path would mean one directory to the hub and perhaps another to the program that
  // gets the option, so it is refused although its letters are harmless.
  ScopedEnv relative({{"TMPDIR", std::string("tmp")}});
  EXPECT_FALSE(createEasyPinnedFile(key, {"kharej.example", "ops", 22}).has_value());
  // A trailing slash is common in TMPDIR and must not count as a mistake.
  ScopedEnv plain({{"TMPDIR", tmp.path() + "/"}});
  auto pin = createEasyPinnedFile(key, {"kharej.example", "ops", 22});
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  pin->Remove();
}

// ---- the workflow ----

// Answers like a server with the two real keys above: the scan, then the probes.
base::Result<easyCommandResult> serverAnswer(const easyCommandRequest& req) {
  // The scan is recognised both ways: as the executable itself, or among sudo's arguments when it
  // runs for another account. This comes before the look at the last argument, which for a scan is
  // the host name.
  if (std::find(req.Args.begin(), req.Args.end(), "ssh-keyscan") != req.Args.end() ||
      req.Executable == "ssh-keyscan") {
    return easyCommandResult{kScanOutput, 0};
  }
  // The last argument is enough to tell the probes apart, directly or through sudo: "-s" and "-m"
  // come from uname, "-u" from id, the others are program names. nft and korvane-edge fall through
  // to exit code 1, which the review shows as "not found".
  const std::string last = req.Args.back();
  if (last == "-s") return easyCommandResult{"Linux\n", 0};
  if (last == "-m") return easyCommandResult{"x86_64\n", 0};
  if (last == "-u") return easyCommandResult{"0\n", 0};
  if (last == "systemctl") return easyCommandResult{"/usr/bin/systemctl\n", 0};
  return easyCommandResult{"", 1};
}

// The newline in front does two jobs: it leaves a blank line after a finished review, and after a
// failure it ends the line on which the last prompt still stands.
const std::string kEnglishNote =
    "\nManual pairing remains available: use Hub pair create with a private --out-file plus pair listen; transfer "
    "the file only through a protected admin channel, then consume it on Edge with pair join --token-file. Never "
    "place the token or bundle contents in argv, environment, or logs.\n";
const std::string kPersianNote =
    "\nمسیر دستی pairing همچنان فعال است: در Hub از pair create با --out-file خصوصی و pair listen استفاده کنید؛ فایل "
    "را فقط با کانال مدیریتی امن منتقل و در Edge با pair join --token-file مصرف کنید. token یا محتوای bundle را در "
    "argv، environment یا log نگذارید.\n";

class EasyWorkflowTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::optional<base::Error> err;
    std::string out;
    std::string errOut;
  };

  // Runs the whole workflow once on the given input and returns copies of what it wrote, so the
  // streams can end with this call. TMPDIR points into the fixture's directory for that time,
  // which is why the tests can check for leftover pin files by looking for an empty directory.
  Outcome run(std::string input, std::string lang = "en", bool dryRun = true) {
    cli::StringReader in(std::move(input));
    cli::StringWriter out, errOut;
    cli::Command cmd;
    cmd.Name = "easy";
    cmd.DryRun = dryRun;
    cmd.Lang = std::move(lang);
    ScopedEnv env({{"TMPDIR", tmp.path()}});
    auto r = runEasyWorkflow(base::Context::Background(), cli::IO{&in, &out, &errOut}, cmd, deps);
    Outcome o;
    if (!r) o.err = r.error();
    o.out = out.str();
    o.errOut = errOut.str();
    return o;
  }

  // Takes the last two arguments, so "command -v nft" shows up as "-v nft". Requests through sudo
  // have another executable and are left out, so this is for runs under the root identity.
  std::vector<std::string> remoteCommands() const {
    std::vector<std::string> words;
    for (const auto& req : runner->requests) {
      if (req.Executable == "ssh") words.push_back(req.Args[req.Args.size() - 2] + " " + req.Args.back());
    }
    return words;
  }

  TempDir tmp;
  // deps below holds a second pointer to this same object. A test that puts in another runner has
  // to set both, or it would read the requests of one while the workflow uses the other.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>(serverAnswer);
  easyLocalIdentity identity{"root", "/root", false, true};
  // The terminal test is answered with yes because a string reader isn't a terminal. The identity
  // is read through this when the workflow asks for it, so a test can change the member after the
  // fixture is built. Pin files are made by the real function. The members used here must be
  // declared earlier.
  easyWorkflowDeps deps{runner, [](const cli::Reader&) { return true; },
                        [this] { return base::Result<easyLocalIdentity>(identity); }, createEasyPinnedFile};
  // Host, user and port, then the fingerprint of the Ed25519 key, one line for each question in
  // the order they are asked.
  const std::string dialogue = "kharej.example\nops\n2222\n" + std::string(kEd25519Fingerprint) + "\n";
};

TEST_F(EasyWorkflowTest, HappyPathInEnglish) {
  auto o = run(dialogue);
  ASSERT_FALSE(o.err) << o.err->Message();
  // The whole output is compared, so a line that moves or appears twice is noticed as well. The
  // single newline after the confirmation ends the prompt's line before the review starts.
  EXPECT_EQ(o.out,
            "Kharej hostname: SSH user [root]: SSH port [22]: " + kConfirmation + "\n"
            "EASY review (dry-run only)\n"
            "Target: ops@kharej.example:2222\n"
            "Pinned host key: ssh-ed25519 " + std::string(kEd25519Fingerprint) + "\n"
            "System: Linux / x86_64 / uid=0\n"
            "systemctl: /usr/bin/systemctl\n"
            "nft: not found\n"
            "korvane-edge: not found\n"
            "Local SSH identity: root (agent: true)\n"
            "Persistent known_hosts unchanged: /root/.ssh/known_hosts\n"
            "\n"
            "Result: read-only discovery completed. No Kharej file, network, firewall, route, sysctl, or service was "
            "changed. Staging and automatic setup are not implemented in EASY yet.\n" + kEnglishNote);
  EXPECT_EQ(o.errOut, "");

  // One scan and six probes. The scan has to be the first, since no probe may run before the
  // operator has confirmed one of its keys.
  ASSERT_EQ(runner->requests.size(), 7u);
  const auto& scan = runner->requests[0];
  EXPECT_EQ(scan.Executable, "ssh-keyscan");
  EXPECT_EQ(scan.Args, (std::vector<std::string>{"-T", "5", "-p", "2222", "-t", "ed25519,ecdsa", "kharej.example"}));
  // The scan gets 12 s in all, more than twice the 5 s that "-T" allows ssh-keyscan for a
  // connection, so its own limit can act first.
  EXPECT_EQ(scan.Timeout, 12s);
  EXPECT_EQ(scan.Stdin, "");
  EXPECT_EQ(remoteCommands(), (std::vector<std::string>{"uname -s", "uname -m", "id -u", "-v systemctl", "-v nft",
                                                        "-v korvane-edge"}));
  // Every probe trusted exactly the confirmed key, through a pin file that is gone now.
  for (std::size_t i = 1; i < runner->requests.size(); ++i) {
    const auto& args = runner->requests[i].Args;
    // The list starts with five arguments, then come pairs of "-o" and a value, so value number n,
    // counted from 0, is at 6 + 2n. The pin file is number 14, at 34, and the key algorithm number
    // 15, at 36. An option added in front of them shifts both.
    EXPECT_EQ(args[34].rfind("UserKnownHostsFile=" + tmp.path() + "/korvane-known-hosts-", 0), 0u) << args[34];
    EXPECT_EQ(args[36], "HostKeyAlgorithms=ssh-ed25519");
  }
  // The files seen in the requests were in this directory, so its being empty proves their removal
  // and not just a different place.
  EXPECT_TRUE(tmp.entries().empty());
}

TEST_F(EasyWorkflowTest, HappyPathInPersianThroughSudo) {
  identity = easyLocalIdentity{"ops", "/home/ops", true, false};
  // Blank answers for user and port lead to "root" and 22 in the review. The second listed key is
  // confirmed, so the pinned algorithm must follow the choice and not the order.
  auto o = run("kharej.example\n\n\n" + std::string(kEcdsaFingerprint) + "\n", "fa");
  ASSERT_FALSE(o.err) << o.err->Message();
  // The expected text starts with the last prompt, so comparing the end of the output also proves
  // that nothing stands between the confirmation and the review.
  const std::string review =
      "Type the exact verified SHA256 fingerprint: \n"
      "مرور EASY (فقط dry-run)\n"
      "هدف: root@kharej.example:22\n"
      "Host key پین شده: ecdsa-sha2-nistp256 " + std::string(kEcdsaFingerprint) + "\n"
      "سیستم: Linux / x86_64 / uid=0\n"
      "systemctl: /usr/bin/systemctl\n"
      "nft: not found\n"
      "korvane-edge: not found\n"
      "هویت محلی SSH: ops (agent: false)\n"
      "known_hosts بدون تغییر: /home/ops/.ssh/known_hosts\n"
      "\n"
      "نتیجه: کشف خواندنی انجام شد. هیچ فایل Kharej، شبکه، فایروال، route، sysctl یا service تغییر نکرد. staging و "
      "راه اندازی خودکار هنوز در EASY پیاده سازی نشده است.\n" + kPersianNote;
  // Without this check a shorter output would make the subtraction below wrap around, and substr
  // would throw instead of showing a readable failure.
  ASSERT_GE(o.out.size(), review.size());
  EXPECT_EQ(o.out.substr(o.out.size() - review.size()), review);
  // The prompts stay English.
  EXPECT_EQ(o.out.rfind("Kharej hostname: SSH user [root]: SSH port [22]: اثر انگشت", 0), 0u);

  // Every tool ran as the operator through sudo.
  ASSERT_EQ(runner->requests.size(), 7u);
  // No agent is known here, so "--" follows "-H" directly and the tool is at index 5. With an
  // agent, the option that keeps its socket would shift this by one.
  for (const auto& req : runner->requests) {
    EXPECT_EQ(req.Executable, "sudo");
    EXPECT_EQ(std::vector<std::string>(req.Args.begin(), req.Args.begin() + 5),
              (std::vector<std::string>{"-n", "-u", "ops", "-H", "--"}));
  }
  EXPECT_EQ(runner->requests[0].Args[5], "ssh-keyscan");
  EXPECT_EQ(runner->requests[1].Args[5], "ssh");
  // Six arguments of sudo's call, up to and including "ssh", come before ssh's own list, in which
  // the key algorithm has index 36.
  EXPECT_EQ(runner->requests[1].Args[6 + 36], "HostKeyAlgorithms=ecdsa-sha2-nistp256");
}

TEST_F(EasyWorkflowTest, StopsBeforeAnyPromptOrTool) {
  struct Case {
    const char* name;
    std::function<void(easyWorkflowDeps&)> change;
    bool dryRun;
    std::string err;
  };
  // In the last case the real terminal test meets a string reader and has to say no, even though
  // the input holds a complete dialogue. This keeps the confirmation from being answered by a
  // pipe.
  const std::vector<Case> cases = {
      {"no dry run", [](easyWorkflowDeps&) {}, false, "hub EASY: only the explicit --dry-run workflow is implemented"},
      {"no runner", [](easyWorkflowDeps& d) { d.Runner.reset(); }, true, "hub EASY: incomplete workflow dependencies"},
      {"no terminal test", [](easyWorkflowDeps& d) { d.InputIsTerminal = nullptr; }, true,
       "hub EASY: incomplete workflow dependencies"},
      {"no identity resolver", [](easyWorkflowDeps& d) { d.ResolveIdentity = nullptr; }, true,
       "hub EASY: incomplete workflow dependencies"},
      {"no pin creator", [](easyWorkflowDeps& d) { d.CreatePinnedFile = nullptr; }, true,
       "hub EASY: incomplete workflow dependencies"},
      {"not a terminal", [](easyWorkflowDeps& d) { d.InputIsTerminal = easyInputIsTerminal; }, true,
       "hub EASY: SSH target and host-key confirmation require an interactive TTY"},
  };
  // Each case spoils one dependency, so the intact set is kept and put back before the next.
  // Resetting the pointer in deps leaves the fixture's own runner alive, which the check after the
  // loop needs.
  const easyWorkflowDeps original = deps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps = original;
    c.change(deps);
    auto o = run(dialogue, "en", c.dryRun);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->Message(), c.err);
    // An empty output shows that these checks come before the first prompt: the operator isn't
    // asked for a host that can't be used afterwards.
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(runner->requests.empty());
}

TEST_F(EasyWorkflowTest, FailuresBeforeTheScanPrintNoNote) {
  // The input ends after the user name, so the port prompt is written and its read meets the end
  // of input. The output stops there, without the pairing note.
  auto o = run("kharej.example\nops\n");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "hub EASY: read SSH port: EOF");
  EXPECT_EQ(o.out, "Kharej hostname: SSH user [root]: SSH port [22]: ");

  // The prompts have already been answered when the identity is resolved, as the output below
  // shows, and the scan hasn't run yet, since it would have to run as that identity.
  deps.ResolveIdentity = [] {
    return base::Result<easyLocalIdentity>(base::Fail(base::Error("SUDO_USER is invalid")));
  };
  o = run(dialogue);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "hub EASY: resolve the invoking SSH identity: SUDO_USER is invalid");
  EXPECT_EQ(o.out, "Kharej hostname: SSH user [root]: SSH port [22]: ");
  EXPECT_TRUE(runner->requests.empty());
}

TEST_F(EasyWorkflowTest, WrongFingerprintRunsNoSSHCommand) {
  // Both wrong answers contain the right digest: one lacks the prefix, the other has it in lower
  // case. A comparison that tried to be helpful would accept them.
  const std::string bare = std::string(kEd25519Fingerprint).substr(7);
  for (const std::string& answer : {bare, "sha256:" + bare}) {
    runner->requests.clear();
    auto o = run("kharej.example\nops\n2222\n" + answer + "\n");
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->Message(), "hub EASY: host-key fingerprint was not an exact match; no SSH command was run");
    // The note follows the prompt directly. From the scan onwards a failure prints it, so the
    // operator learns of the manual way; the failures before the scan don't.
    EXPECT_TRUE(o.out.ends_with("Type the exact verified SHA256 fingerprint: " + kEnglishNote)) << o.out;
    // The scan is the one request, and no pin file is left: neither the connection nor the file is
    // prepared ahead of the confirmation.
    ASSERT_EQ(runner->requests.size(), 1u);
    EXPECT_EQ(runner->requests[0].Executable, "ssh-keyscan");
    EXPECT_TRUE(tmp.entries().empty());
  }
}

TEST_F(EasyWorkflowTest, LaterFailuresPrintTheNoteAndRemoveThePin) {
  struct Case {
    const char* name;
    ScriptedRunner::Answer answer;
    std::function<void(easyWorkflowDeps&)> change;
    std::string err;
  };
  // The cases fail at successive stages: the scan can't start, its answer is empty, the pin file
  // can't be made, a probe gets no connection. Each stage puts its own words in front of the
  // cause, so the message tells how far the run came.
  const std::vector<Case> cases = {
      {"scan failed",
       [](const easyCommandRequest&) -> base::Result<easyCommandResult> {
         return base::Fail(base::Error("OpenSSH command could not be started"));
       },
       nullptr, "hub EASY: SSH host-key scan failed: OpenSSH command could not be started"},
      {"scan found nothing", [](const easyCommandRequest&) { return easyCommandResult{"", 0}; }, nullptr,
       "hub EASY: SSH host-key scan was unusable: no bounded host-key response"},
      {"pin file", serverAnswer,
       [](easyWorkflowDeps& d) {
         d.CreatePinnedFile = [](const easyHostKey&, const easyTarget&) -> base::Result<easyPinnedFile> {
           return base::Fail(base::Error("open /tmp/x: permission denied"));
         };
       },
       "hub EASY: create temporary public host-key pin: open /tmp/x: permission denied"},
      {"host key changed after confirmation",
       [](const easyCommandRequest& req) -> base::Result<easyCommandResult> {
         // The first three probes succeed and the fourth gets ssh's 255, as when the server's key
         // no longer matches the pin. The error must name that exit code, although systemctl is a
         // program that may be absent.
         if (req.Executable == "ssh" && req.Args.back() == "systemctl") return easyCommandResult{"", 255};
         return serverAnswer(req);
       },
       nullptr, "hub EASY: read-only SSH systemctl discovery exited 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both pointers are renewed for each case, and the pin creator is set back as well, because
    // the case before may have replaced it. A null change converts to an empty function, which the
    // condition below skips.
    runner = std::make_shared<ScriptedRunner>(c.answer);
    deps.Runner = runner;
    deps.CreatePinnedFile = createEasyPinnedFile;
    if (c.change) c.change(deps);
    auto o = run(dialogue);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->Message(), c.err);
    EXPECT_TRUE(o.out.ends_with(kEnglishNote)) << o.out;
    // Facts collected before the failure must not be shown: a partial review could pass for a
    // complete one.
    EXPECT_EQ(o.out.find("EASY review"), std::string::npos);
    EXPECT_TRUE(tmp.entries().empty());
  }
}

// The pin file is removed also when the probes are cut short by the operator.
TEST_F(EasyWorkflowTest, CancelledProbeRemovesThePin) {
  // The script fills this by reference during the run. It looks at the pin file from inside the
  // fifth probe, the one moment when the file must exist and its content can be read.
  std::string pinSeen;
  runner = std::make_shared<ScriptedRunner>([&](const easyCommandRequest& req) -> base::Result<easyCommandResult> {
    if (req.Executable == "ssh" && req.Args.back() == "nft") {
      const std::string option = req.Args[34];
      pinSeen = option.substr(option.find('=') + 1);
      std::stringstream content;
      content << std::ifstream(pinSeen).rdbuf();
      EXPECT_EQ(content.str(), "[kharej.example]:2222 ssh-ed25519 " + std::string(kEd25519Blob) + "\n");
      // The error is wrapped as the production runner does it, so the check after the run shows
      // that the cancellation can still be recognised through the two texts added on top.
      return base::Fail(base::Wrap(base::Canceled, "OpenSSH command timed out: context canceled"));
    }
    return serverAnswer(req);
  });
  deps.Runner = runner;
  auto o = run(dialogue);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(),
            "hub EASY: read-only SSH nft discovery failed: OpenSSH command timed out: context canceled");
  EXPECT_TRUE(base::Is(*o.err, base::Canceled));
  // Without this check the next one would prove nothing: an empty path can't be accessed either,
  // and the test would pass even if the probe had not been reached.
  EXPECT_FALSE(pinSeen.empty());
  EXPECT_NE(::access(pinSeen.c_str(), F_OK), 0);
  EXPECT_TRUE(tmp.entries().empty());
}

TEST_F(EasyWorkflowTest, ReviewWriteFailureIsTheResult) {
  // Accepts the prompts and the confirmation and fails at the review, which it knows by its title.
  // That title therefore has to reach the writer in one piece.
  class FailingWriter final : public cli::Writer {
   public:
    base::Result<void> Write(std::string_view data) override {
      if (data.find("EASY review") != std::string_view::npos) return base::Fail(base::Error("write: broken pipe"));
      text += data;
      return {};
    }
    std::string text;
  };
  cli::StringReader in(dialogue);
  FailingWriter out;
  cli::Command cmd;
  cmd.DryRun = true;
  cmd.Lang = "en";
  ScopedEnv env({{"TMPDIR", tmp.path()}});
  // Called directly because the fixture's run() brings its own writers. The error stream is null,
  // which this path gets by without.
  auto r = runEasyWorkflow(base::Context::Background(), cli::IO{&in, &out, nullptr}, cmd, deps);
  ASSERT_FALSE(r.has_value());
  // The writer's error comes back as it is, without a prefix. It counts as the result of the run
  // even though discovery itself succeeded, since the operator hasn't seen the review.
  EXPECT_EQ(r.error().Message(), "write: broken pipe");
  EXPECT_EQ(out.text.find("Manual pairing"), std::string::npos) << "no note after a failed review";
  EXPECT_TRUE(tmp.entries().empty());
}

// The command and the menu's EASY item reach the workflow through the runner;
// without a terminal it stops before its first prompt.
TEST(EasyCommandTest, ReachedFromTheCommandLineAndTheMenu) {
  const std::string noTerminal = "Error: hub EASY: SSH target and host-key confirmation require an interactive TTY\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  };
  // Without arguments the menu opens: "1" picks EASY, and an input that ends at once leads there
  // too. A run that fails gives exit code 1; a call without --dry-run is a usage error with code 2
  // and is refused before the terminal is looked at.
  const std::vector<Case> cases = {
      {{"easy", "--dry-run"}, "kharej.example\n", 1, noTerminal},
      {{}, "1\n", 1, noTerminal},
      {{}, "", 1, noTerminal},
      {{"easy"},
       "",
       2,
       "Error: EASY currently requires --dry-run; it does not stage files or apply network/service changes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "menu" : c.args.back());
    cli::StringReader in(c.input);
    cli::StringWriter out, err;
    EXPECT_EQ(hub::Run(base::Context::Background(), c.args, &in, &out, &err), c.code);
    // Just the beginning is compared, so the command may write more after the error line, such as
    // a usage hint.
    EXPECT_EQ(err.str().substr(0, c.err.size()), c.err);
    EXPECT_EQ(out.str().find("Kharej hostname"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::app::hub
