/*
 * Exercises key creation, loading, PEM parsing, hashing and signing against real files in a
 * temporary directory. The IdentityTest cases share a fixture that hands each test an empty root
 * and two key paths; they call Generate or write files by hand, then check the result through
 * Load, ParsePublicPEM, file modes and exact error texts. The plain TEST cases at the end work in
 * memory. Messages are compared literally, so rewording an error in the library breaks these
 * tests.
 */
#include "internal/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/crypto.hpp"
#include "internal/identity/openssl_error.hpp"
#include "internal/identity/pem.hpp"
#include "internal/base/system_error.hpp"

namespace korvane::identity {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the caller's checks on the content are
// what reveal a missing file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed ASSERT returns only from this helper; the calling test carries on. The fchmod is needed
// because open reduces the mode by the umask and ignores it for a file that already exists.
void writeFile(const fs::path& p, std::string_view content, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the set-id and sticky bits, so a stray one fails the comparison too.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs a shell command and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // The output is read to its end first: a child blocked on a full pipe would never exit, and
  // pclose waits for it. A command ended by a signal gives -1.
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Gives each test its own directory tree. keys_ is only a path here, not a directory on disk, so a
// test either lets Generate create it or creates it itself with the mode it needs.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask is pinned so that the modes of files and directories made by the tests do not
    // depend on who runs them; TearDown puts the old one back.
    oldMask_ = ::umask(022);
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvane-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    keys_ = root_ / "keys";
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::umask(oldMask_);
  }
  std::string priv() const { return (keys_ / "node.key").string(); }
  std::string pub() const { return priv() + ".pub"; }

  mode_t oldMask_ = 0;
  fs::path root_;
  fs::path keys_;
};

TEST_F(IdentityTest, GenerateWritesPrivateFilesAndLoadReadsThemBack) {
  auto id = Generate(priv(), pub());
  ASSERT_TRUE(id) << id.error().Message();
  // keys_ did not exist before the call, so this is the mode Generate gave it.
  EXPECT_EQ(modeOf(keys_), 0700u);
  EXPECT_EQ(modeOf(priv()), 0600u);
  EXPECT_EQ(modeOf(pub()), 0644u);

  std::string privText = readFile(priv());
  EXPECT_TRUE(privText.starts_with("-----BEGIN KORVANE ED25519 PRIVATE KEY-----\n")) << privText;
  EXPECT_TRUE(privText.ends_with("-----END KORVANE ED25519 PRIVATE KEY-----\n"));
  // Neither the marker lines nor the Base64 alphabet contain a colon, so one could only come from
  // a header line, which DecodePEM refuses.
  EXPECT_EQ(privText.find(':'), std::string::npos) << "no PEM headers";

  auto loaded = Load(priv());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Public(), id->Public());
  auto parsed = ParsePublicPEM(readFile(pub()));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, id->Public());
  EXPECT_EQ(id->PublicHash(), PublicKeyHash(id->Public()));

  auto sig = loaded->Sign(std::string_view("message"));
  EXPECT_TRUE(VerifyEd25519(id->Public(), base::AsBytes("message"), sig));
  EXPECT_FALSE(VerifyEd25519(id->Public(), base::AsBytes("messagE"), sig));
}

// OpenSSL judges the files: the private key relabelled to the standard type
// is a PKCS #8 Ed25519 key whose public half is ours, and the public file's
// body is a standard SubjectPublicKeyInfo.
TEST_F(IdentityTest, OpenSSLAcceptsTheKeyFiles) {
  auto id = Generate(priv(), pub());
  ASSERT_TRUE(id) << id.error().Message();
  std::string text = readFile(priv());
  // The type occurs in both the begin and the end line. Searching from the start each time still
  // ends, because the replacement text does not contain the longer type it replaces.
  for (auto pos = text.find(kPrivateKeyPEMType); pos != std::string::npos; pos = text.find(kPrivateKeyPEMType)) {
    text.replace(pos, kPrivateKeyPEMType.size(), "PRIVATE KEY");
  }
  fs::path relabelled = root_ / "standard.pem";
  writeFile(relabelled, text, 0600);
  fs::path der = root_ / "pub.der";
  // The first command writes the public half as DER to a file, the second prints the key as text.
  // With && a failure of either one reaches rc, and its messages are in out.
  auto [rc, out] = run("openssl pkey -in " + relabelled.string() + " -pubout -outform DER -out " + der.string() +
                       " 2>&1 && openssl pkey -in " + relabelled.string() + " -noout -text 2>&1");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ED25519 Private-Key"), std::string::npos) << out;
  std::string spki = readFile(der);
  // A SubjectPublicKeyInfo for Ed25519 is a 12-byte header followed by the 32 key bytes, 44 in
  // all, so substr(12) is the raw key.
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(spki.substr(12), std::string(reinterpret_cast<const char*>(id->Public().data()), 32));

  std::string pubText = readFile(pub());
  auto block = DecodePEM(pubText);
  ASSERT_TRUE(block);
  EXPECT_EQ(std::string(block->body.begin(), block->body.end()), spki);
}

TEST_F(IdentityTest, GenerateWithExistingKeyLoadsItAndWritesNothing) {
  auto first = Generate(priv(), pub());
  ASSERT_TRUE(first);
  // With the public file gone, the second Generate shows that it takes the load path: it returns
  // the same key and does not bring the public file back.
  fs::remove(pub());
  std::string before = readFile(priv());
  auto again = Generate(priv(), pub());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Public(), first->Public());
  EXPECT_EQ(readFile(priv()), before);
  EXPECT_FALSE(fs::exists(pub()));
}

// A public key file left by an interrupted generation describes no existing
// key; it must not block generation forever.
TEST_F(IdentityTest, GenerateReplacesStalePublicKeyFile) {
  fs::create_directories(keys_);
  // Under the pinned umask the directory is created 0755, which Generate refuses; it has to be
  // 0700 before the call.
  fs::permissions(keys_, fs::perms::owner_all);
  writeFile(pub(), "stale public key from an earlier run\n", 0644);
  auto id = Generate(priv(), pub());
  ASSERT_TRUE(id) << id.error().Message();
  auto parsed = ParsePublicPEM(readFile(pub()));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, id->Public());
  EXPECT_EQ(modeOf(pub()), 0644u);
  // Replacing the stale file must not leave temporary names behind: the two key files are the only
  // entries allowed.
  for (const auto& e : fs::directory_iterator(keys_)) {
    EXPECT_TRUE(e.path() == priv() || e.path() == pub()) << "left behind: " << e.path();
  }
}

TEST_F(IdentityTest, GenerateRemovesPrivateKeyWhenPublicCannotBeWritten) {
  // This creates keys_ as well, as the parent. A regular file cannot take the place of a
  // directory, so the public write fails after the checks on the directory have passed.
  fs::create_directories(fs::path(pub()));  // a directory where the public file belongs
  fs::permissions(keys_, fs::perms::owner_all);
  auto id = Generate(priv(), pub());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("write public key: ")) << id.error().Message();
  EXPECT_FALSE(fs::exists(priv()));
}

TEST_F(IdentityTest, GenerateRefusesEmptyPaths) {
  // One pair for each path being empty while the other is set; both give the same error.
  for (auto [p, q] : {std::pair<std::string, std::string>{"", "x.pub"}, {"x", ""}}) {
    auto id = Generate(p, q);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "identity paths must not be empty");
  }
}

TEST_F(IdentityTest, GenerateCreatesMissingDirectoriesPrivate) {
  fs::path deep = root_ / "a" / "b";
  auto id = Generate((deep / "node.key").string(), (deep / "node.key.pub").string());
  ASSERT_TRUE(id) << id.error().Message();
  // Two levels are missing, and each one created has to be private, not just the innermost.
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
}

// An existing directory is never re-moded: a key path under a shared
// directory (think /etc) must not make that directory private.
TEST_F(IdentityTest, GenerateRefusesExistingSharedDirectoryWithoutChangingIt) {
  fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  auto id = Generate((shared / "node.key").string(), (shared / "node.key.pub").string());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("protect credentials directory: ")) << id.error().Message();
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_FALSE(fs::exists(shared / "node.key"));
}

// Racing generators agree on one key; the losers never read a half-written
// private key file.
TEST_F(IdentityTest, ConcurrentGenerateYieldsOneKey) {
  // Each round uses a new key name, so every race starts without a key. The first round also races
  // on creating keys_ itself.
  for (int round = 0; round < 10; ++round) {
    std::string p = (keys_ / ("race" + std::to_string(round) + ".key")).string();
    std::vector<std::optional<base::Result<NodeIdentity>>> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and results is not resized while they run. p is
    // captured by reference, which holds because all threads are joined before the round ends.
    for (auto& r : results) threads.emplace_back([&r, &p] { r = Generate(p, p + ".pub"); });
    for (auto& t : threads) t.join();
    for (auto& r : results) {
      ASSERT_TRUE(*r) << (*r).error().Message();
      EXPECT_EQ((**r).Public(), (*results[0])->Public());
    }
  }
}

TEST_F(IdentityTest, LoadRefusesSymbolicLinkAndOtherNonRegularFiles) {
  ASSERT_TRUE(Generate(priv(), pub()));
  // The link points at a valid key, so the refusal is about the link and not about what it leads
  // to. Opening a FIFO for reading normally waits for a writer, and none comes here.
  fs::path link = keys_ / "link.key";
  fs::create_symlink(priv(), link);
  fs::path fifo = keys_ / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {link, fifo, keys_}) {
    auto id = Load(p.string());  // a FIFO must not block the load
    ASSERT_FALSE(id) << p;
    EXPECT_EQ(id.error().Message(), "private key must be a regular file") << p;
  }
}

TEST_F(IdentityTest, LoadChecksPermissions) {
  ASSERT_TRUE(Generate(priv(), pub()));
  struct Case {
    mode_t mode;
    const char* error;
  };
  // Owner-only modes pass, read-only 0400 included. A single read bit for the group (0640) or for
  // others (0604) is enough to refuse the key, and the message shows the mode in octal.
  for (const Case& c : {Case{0600, nullptr}, Case{0400, nullptr}, Case{0640, "private key permissions are too broad: 0640"},
                        Case{0604, "private key permissions are too broad: 0604"},
                        Case{0666, "private key permissions are too broad: 0666"}}) {
    ASSERT_EQ(::chmod(priv().c_str(), c.mode), 0);
    auto id = Load(priv());
    if (c.error == nullptr) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a loaded key.
      EXPECT_TRUE(id) << std::oct << c.mode << ": " << id.error().Message();
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), c.error);
    }
  }
}

TEST_F(IdentityTest, LoadMissingFileKeepsTheSystemCause) {
  // Nothing has created keys_ in this test, so the parent directory is missing as well; that too
  // must count as a missing file.
  auto id = Load((keys_ / "absent.key").string());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("stat private key: ")) << id.error().Message();
  EXPECT_TRUE(base::IsNotExist(id.error()));
}

// Wraps any private key as PKCS #8 under a label of the caller's choice, which lets a foreign key
// carry our type. i2d allocates the buffer because der starts as null, hence OPENSSL_free.
std::string pkcs8PEM(EVP_PKEY* key, std::string_view type) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string out = EncodePEM(type, base::ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

TEST_F(IdentityTest, LoadRefusesDamagedOrForeignKeys) {
  ASSERT_TRUE(Generate(priv(), pub()));
  const std::string good = readFile(priv());
  // The function is variadic and reads the RSA size as a size_t; a plain int literal would have
  // the wrong width, so the cast must stay.
  EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EvpPkeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ASSERT_TRUE(rsa && ec && x25519);
  std::string relabelled = good;
  // The first replacement changes the begin line, so the second search finds the end line. The
  // result is a well-formed block of a type Load does not accept.
  relabelled.replace(relabelled.find(kPrivateKeyPEMType), kPrivateKeyPEMType.size(), "PRIVATE KEY");
  relabelled.replace(relabelled.find(kPrivateKeyPEMType), kPrivateKeyPEMType.size(), "PRIVATE KEY");
  // An empty error means the content must load. One ending in ": " is a prefix that some cause
  // must follow; anything else is the whole message.
  struct Case {
    std::string content;
    std::string error;
  };
  // Text before the block and white space after it are tolerated, while a second block or a single
  // stray character is not. "not DER" is valid Base64 inside a good block, so it gets past the PEM
  // step and fails in the key parser. The last three are sound PKCS #8 keys of other algorithms.
  const std::vector<Case> cases = {
      {good + good, "invalid private key PEM"},
      {good + "x", "invalid private key PEM"},
      {good + "\n  \n", ""},
      {"leading text\n" + good, ""},
      {relabelled, "invalid private key PEM"},
      {"", "invalid private key PEM"},
      {EncodePEM(kPrivateKeyPEMType, base::AsBytes("not DER")), "parse private key: "},
      {pkcs8PEM(rsa.get(), kPrivateKeyPEMType), "private key is not Ed25519"},
      {pkcs8PEM(ec.get(), kPrivateKeyPEMType), "private key is not Ed25519"},
      {pkcs8PEM(x25519.get(), kPrivateKeyPEMType), "private key is not Ed25519"},
  };
  fs::path p = keys_ / "case.key";
  for (const auto& c : cases) {
    fs::remove(p);
    writeFile(p, c.content, 0600);
    auto id = Load(p.string());
    if (c.error.empty()) {
      EXPECT_TRUE(id) << c.content << id.error().Message();
    } else {
      ASSERT_FALSE(id) << c.content;
      EXPECT_TRUE(id.error().Message().starts_with(c.error)) << id.error().Message();
      if (c.error.ends_with(": ")) EXPECT_GT(id.error().Message().size(), c.error.size());
      else EXPECT_EQ(id.error().Message(), c.error);
    }
  }
}

TEST(ParsePublicPEM, RefusesOtherBlocksAndKeys) {
  auto id = NodeIdentity::FromSeed(base::Bytes(32, 7));
  ASSERT_TRUE(id);
  EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(ec.get(), &der);
  std::string ecPEM = EncodePEM(kPublicKeyPEMType, base::ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  EXPECT_EQ(ParsePublicPEM(ecPEM).error().Message(), "public key is not Ed25519");
  EXPECT_EQ(ParsePublicPEM("").error().Message(), "invalid public key PEM");
  // The body is no key either, but the wrong type is reported first. The same body under our type,
  // just below, gets as far as the parser.
  EXPECT_EQ(ParsePublicPEM(EncodePEM("PUBLIC KEY", base::AsBytes("x"))).error().Message(), "invalid public key PEM");
  EXPECT_TRUE(ParsePublicPEM(EncodePEM(kPublicKeyPEMType, base::AsBytes("x")))
                  .error()
                  .Message()
                  .starts_with("parse public key: "));
}

TEST(PublicKeyHash, IsSha256Hex) {
  base::Bytes zeros(32, 0);
  EXPECT_EQ(PublicKeyHash(zeros), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // Thirty-two digest bytes at two digits each make 64 characters, whatever the input length, zero
  // included.
  EXPECT_EQ(PublicKeyHash(base::Bytes{}).size(), 64u);
}

// RFC 8032 section 7.1, test 1.
TEST(NodeIdentity, SignsPureEd25519) {
  auto seed = base::DecodeHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto id = NodeIdentity::FromSeed(*seed);
  ASSERT_TRUE(id);
  EXPECT_EQ(base::EncodeHex(id->Public()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the bytes can be compared with a fixed value, and
  // below with what the signer returns for the same message.
  EXPECT_EQ(base::EncodeHex(id->Sign(base::ByteView{})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
            "bbe24655141438e7a100b");

  auto signer = id->Signer();
  EXPECT_EQ(signer.Public(), id->Public());
  // Absent options are refused just like a pre-hash request; only options that are present with
  // prehashed false, as SignerOptions{} has it, may sign.
  EXPECT_EQ(signer.Sign({}, std::nullopt).error().Message(), "pairing certificate requires Ed25519 pure signing");
  EXPECT_EQ(signer.Sign({}, SignerOptions{.prehashed = true}).error().Message(),
            "pairing certificate requires Ed25519 pure signing");
  auto sig = signer.Sign({}, SignerOptions{});
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, id->Sign(base::ByteView{}));
  EXPECT_EQ(EVP_PKEY_get_id(signer.Key()), EVP_PKEY_ED25519);
}

}  // namespace
}  // namespace korvane::identity
