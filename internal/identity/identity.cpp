#include "internal/identity/identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/crypto.hpp"
#include "internal/base/staged_file.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/identity/openssl_error.hpp"
#include "internal/identity/pem.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::identity {

const base::Error ErrCredentialsBusy("node credentials are being made by another process");
const base::Error ErrCredentialsLockUnfit("node credentials lock is not a private regular file");

struct NodeSigner::Impl {
  EvpPkeyPtr key;
  PublicKey pub{};
  std::array<std::uint8_t, kPrivateKeySize> priv{};
  ~Impl() { base::Wipe(priv); }
};

// Builds identities from OpenSSL keys; the only way one comes to exist.
struct IdentityAccess {
  static base::Result<NodeIdentity> fromKey(EvpPkeyPtr key) {
    auto impl = std::make_shared<NodeSigner::Impl>();
    std::size_t pubLen = impl->pub.size();
    std::size_t seedLen = kPublicKeySize;
    if (EVP_PKEY_get_raw_public_key(key.get(), impl->pub.data(), &pubLen) != 1 || pubLen != kPublicKeySize ||
        EVP_PKEY_get_raw_private_key(key.get(), impl->priv.data(), &seedLen) != 1 || seedLen != kPublicKeySize) {
      return base::Fail(OpenSSLError("read Ed25519 key"));
    }
    std::memcpy(impl->priv.data() + kPublicKeySize, impl->pub.data(), kPublicKeySize);
    impl->key = std::move(key);
    return NodeIdentity(std::move(impl));
  }
};

namespace {

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
constexpr std::chrono::milliseconds kCredentialsLockRetry{25};

using Fd = base::UniqueFd;

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0700. Directories that
// already exist are left as they are; whether the last one is fit to hold a
// key is judged separately.
base::Result<void> makeDirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // The creation mask may have taken the owner's own bits away.
      if (::chmod(part.c_str(), 0700) != 0) return base::Fail(base::SystemError("chmod", part, errno));
      continue;
    }
    int err = errno;
    if (err == EEXIST) continue;
    return base::Fail(base::SystemError("mkdir", part, err));
  }
  return {};
}

// A key directory must belong to the effective user and let nobody else in.
// An existing directory is never re-moded: a key path under a shared
// directory such as /etc must not make that directory private.
base::Result<void> requirePrivateDir(const std::string& dir) {
  if (auto made = makeDirs(dir); !made) {
    return base::Fail(base::WrapPrefix("create credentials directory", made.error()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::WrapPrefix("protect credentials directory", base::SystemError("stat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error(fmt::format("protect credentials directory: {} is not a directory", dir)));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Error(
        fmt::format("protect credentials directory: {} must be owned by uid {} with mode 0700 (owner uid {}, mode {:04o})",
                    dir, ::geteuid(), st.st_uid, st.st_mode & 07777)));
  }
  return {};
}

// Writes `path` as a base::StagedFile: the content is whole and synced before
// it has its name, so a concurrent creator that finds the path taken never
// reads a half-written key, and a writer killed on the way leaves no partial
// file. Exclusive: nothing, not even a symbolic link, may be at the path.
base::Result<void> publish(const std::string& path, base::ByteView data, mode_t mode, base::StagedFile::Mode how) {
  const std::string dir = dirOf(path);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.ok()) return base::Fail(base::SystemError("open", dir, errno));
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto staged = base::StagedFile::Stage(dirfd.get(), dir, name, text, mode, how);
  if (!staged) return base::Fail(staged.error());
  return staged->Publish();
}

}  // namespace

void SweepKeyTemporaries(const std::string& privatePath) {
  const std::string dir = dirOf(privatePath);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.ok()) return;
  // Names prove nothing in a directory others may write in: only a private
  // directory of ours is swept, and only of our own files.
  struct stat dirst {};
  if (::fstat(dirfd.get(), &dirst) != 0 || dirst.st_uid != ::geteuid() || (dirst.st_mode & 077) != 0) return;
  base::SweepStagedTemporaries(dirfd.get());
  // Earlier versions staged a key as ".<name>.tmp-<16 hex digits>" and left
  // it behind when killed before linking it.
  int listfd = ::dup(dirfd.get());
  DIR* list = listfd < 0 ? nullptr : ::fdopendir(listfd);
  if (list == nullptr) {
    if (listfd >= 0) ::close(listfd);
    return;
  }
  std::vector<std::string> leftovers;
  const std::string base = privatePath.substr(privatePath.find_last_of('/') + 1);
  for (const std::string& name : {base, base + ".pub"}) {
    const std::string prefix = "." + name + ".tmp-";
    ::rewinddir(list);
    while (const dirent* e = ::readdir(list)) {
      std::string_view n = e->d_name;
      struct stat st {};
      if (n.size() == prefix.size() + 16 && n.starts_with(prefix) &&
          n.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
          ::fstatat(dirfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == ::geteuid()) {
        leftovers.emplace_back(n);
      }
    }
  }
  ::closedir(list);
  for (const auto& n : leftovers) ::unlinkat(dirfd.get(), n.c_str(), 0);
}

namespace {

base::Result<base::Bytes> encodePrivate(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr) return base::Fail(OpenSSLError("PKCS #8 encoding failed"));
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return base::Fail(OpenSSLError("PKCS #8 encoding failed"));
  base::Bytes out(der, der + len);
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

base::Result<base::Bytes> encodePublic(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return base::Fail(OpenSSLError("SubjectPublicKeyInfo encoding failed"));
  base::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string pemText(std::string_view type, base::Bytes& der) {
  std::string text = EncodePEM(type, der);
  base::Wipe(der);
  return text;
}

}  // namespace

PublicKey NodeSigner::Public() const { return impl_->pub; }

base::Result<Signature> NodeSigner::Sign(base::ByteView message, const std::optional<SignerOptions>& options) const {
  if (!options || options->prehashed) {
    return base::Fail(base::Error("pairing certificate requires Ed25519 pure signing"));
  }
  return NodeIdentity(impl_).Sign(message);
}

EVP_PKEY* NodeSigner::Key() const { return impl_->key.get(); }

PublicKey NodeIdentity::Public() const { return impl_->pub; }

std::string NodeIdentity::PublicHash() const { return PublicKeyHash(impl_->pub); }

Signature NodeIdentity::Sign(base::ByteView message) const {
  Signature sig{};
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    // Ed25519 signing with a valid key fails only when memory is exhausted.
    std::fputs("identity: Ed25519 signing failed\n", stderr);
    std::abort();
  }
  return sig;
}

NodeSigner NodeIdentity::Signer() const { return NodeSigner(impl_); }

base::Result<NodeIdentity> NodeIdentity::FromSeed(base::ByteView seed) {
  if (seed.size() != kPublicKeySize) return base::Fail(base::Error("Ed25519 seed must be 32 bytes"));
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Fail(OpenSSLError("create Ed25519 key"));
  return IdentityAccess::fromKey(std::move(key));
}

namespace {

// Both key directories exist and are private directories of ours.
base::Result<void> requireKeyDirectories(const std::string& privatePath, const std::string& publicPath) {
  if (auto ok = requirePrivateDir(dirOf(privatePath)); !ok) return base::Fail(ok.error());
  return requirePrivateDir(dirOf(publicPath));
}

// Makes the key pair in directories already judged fit: the private file,
// then the public one; when the public one cannot be written, the private
// one goes again.
base::Result<NodeIdentity> makeKeyPair(const std::string& privatePath, const std::string& publicPath) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Fail(base::WrapPrefix("generate Ed25519 key", OpenSSLError("key generation failed")));

  auto privDer = encodePrivate(key.get());
  if (!privDer) return base::Fail(base::WrapPrefix("encode private key", privDer.error()));
  std::string privPem = pemText(kPrivateKeyPEMType, *privDer);
  auto created = publish(privatePath, base::AsBytes(privPem), 0600, base::StagedFile::Mode::Exclusive);
  base::Wipe(privPem);
  if (!created) {
    // Someone else made this node's key first: theirs is the key.
    if (base::Is(created.error(), base::ErrExist)) return Load(privatePath);
    return base::Fail(base::WrapPrefix("write private key", created.error()));
  }

  auto pubDer = encodePublic(key.get());
  if (!pubDer) {
    ::unlink(privatePath.c_str());
    return base::Fail(base::WrapPrefix("encode public key", pubDer.error()));
  }
  std::string pubPem = EncodePEM(kPublicKeyPEMType, *pubDer);
  // The private key is the truth: a public key file left by an interrupted
  // earlier generation describes no key that exists, so it is replaced.
  if (auto written = publish(publicPath, base::AsBytes(pubPem), 0644, base::StagedFile::Mode::Replace); !written) {
    ::unlink(privatePath.c_str());
    return base::Fail(base::WrapPrefix("write public key", written.error()));
  }
  return IdentityAccess::fromKey(std::move(key));
}

// Whether the public key file holds the public key of `id`: the last thing
// a key's making writes, so a key it describes is one no making will take
// back.
bool publicFileDescribes(const std::string& publicPath, const NodeIdentity& id) {
  Fd fd(::open(publicPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return false;
  char buf[4097];
  std::size_t got = 0;
  for (ssize_t n; got < sizeof buf && (n = ::read(fd.get(), buf + got, sizeof buf - got)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  auto pub = ParsePublicPEM(std::string_view(buf, got));
  return pub && *pub == id.Public();
}

}  // namespace

std::string CredentialsLockPath(const std::string& privatePath) { return privatePath + ".lock"; }

base::Result<void> CheckCredentialsLock(const std::string& privatePath) {
  const std::string path = CredentialsLockPath(privatePath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::SystemError("lstat", path, errno));
  }
  std::string what;
  std::string removal = "rm " + base::ShellWord(path);
  if (S_ISLNK(st.st_mode)) {
    what = "is a symbolic link";
  } else if (S_ISDIR(st.st_mode)) {
    what = "is a directory";
    removal = "rmdir " + base::ShellWord(path);
  } else if (S_ISFIFO(st.st_mode)) {
    what = "is a named pipe";
  } else if (!S_ISREG(st.st_mode)) {
    what = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    what = fmt::format("belongs to uid {}, not to uid {} that runs this command", st.st_uid, ::geteuid());
  } else if ((st.st_mode & 077) != 0) {
    what = fmt::format("is open to others (mode {:04o})", st.st_mode & 07777);
  } else {
    return {};
  }
  // Nothing can hold a lock on such an entry (no run takes one there), so
  // removing it takes no lock from anyone; the next run that needs the lock
  // makes the file again, private.
  return base::Fail(base::Wrap(ErrCredentialsLockUnfit,
                               fmt::format("the node's credentials lock {} {}, and a lock is taken only on a private "
                                           "regular file of the user that runs this command: remove it ({}), and "
                                           "the next command that needs it makes it again",
                                           path, what, removal)));
}

base::Result<transactionlock::Lock> LockCredentials(const std::string& privatePath, std::chrono::milliseconds wait) {
  const std::string path = CredentialsLockPath(privatePath);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = transactionlock::Acquire(path);
    if (lock) return std::move(*lock);
    if (!base::Is(lock.error(), transactionlock::ErrTransactionActive)) {
      if (auto fit = CheckCredentialsLock(privatePath); !fit && base::Is(fit.error(), ErrCredentialsLockUnfit)) {
        return base::Fail(fit.error());
      }
      return base::Fail(base::Wrapf(lock.error(), "lock {}: {}", path, lock.error()));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::Wrap(ErrCredentialsBusy,
                                   fmt::format("another process holds {} and has not finished making this node's "
                                               "credentials within {}: run this command again once it has",
                                               path, base::FormatDuration(wait))));
    }
    std::this_thread::sleep_for(kCredentialsLockRetry);
  }
}

base::Result<NodeIdentity> Generate(const std::string& privatePath, const std::string& publicPath) {
  if (privatePath.empty() || publicPath.empty()) {
    return base::Fail(base::Error("identity paths must not be empty"));
  }
  if (auto ok = requireKeyDirectories(privatePath, publicPath); !ok) return base::Fail(ok.error());
  return makeKeyPair(privatePath, publicPath);
}

base::Result<NodeIdentity> LoadOrGenerate(const std::string& privatePath, const std::string& publicPath) {
  if (privatePath.empty() || publicPath.empty()) {
    return base::Fail(base::Error("identity paths must not be empty"));
  }
  auto loaded = Load(privatePath);
  if (loaded && publicFileDescribes(publicPath, *loaded)) return loaded;
  if (!loaded && !base::IsNotExist(loaded.error())) return loaded;

  // The key is absent, or its public file does not describe it: another run
  // may be making it right now, and may yet take it back. Whatever is
  // decided here is decided under the credentials lock, which that run holds
  // from its first look to its last write.
  if (auto ok = requireKeyDirectories(privatePath, publicPath); !ok) {
    // No key is made where the directories are unfit, so one found there is
    // no making's: it is final.
    if (loaded) return loaded;
    return base::Fail(ok.error());
  }
  auto lock = LockCredentials(privatePath);
  if (!lock) {
    // A lock file that cannot be made (a read-only file system) leaves a key
    // that is there as it is; a holder that does not finish is waited for no
    // further.
    if (loaded && !base::Is(lock.error(), ErrCredentialsBusy)) return loaded;
    return base::Fail(base::WrapPrefix("create node key", lock.error()));
  }
  // What runs killed while making a key left, no run is still writing.
  SweepKeyTemporaries(privatePath);
  auto settled = Load(privatePath);
  if (settled || !base::IsNotExist(settled.error())) return settled;
  return makeKeyPair(privatePath, publicPath);
}

base::Result<NodeIdentity> Load(const std::string& privatePath) {
  // Opening without following a link and judging the open descriptor leaves
  // no gap between the check and the read in which the file could change.
  Fd fd(::open(privatePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP) return base::Fail(base::Error("private key must be a regular file"));
    return base::Fail(base::WrapPrefix("stat private key", base::SystemError("open", privatePath, err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::WrapPrefix("stat private key", base::SystemError("fstat", privatePath, errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("private key must be a regular file"));
  if ((st.st_mode & 077) != 0) {
    return base::Fail(base::Error(fmt::format("private key permissions are too broad: {:04o}", st.st_mode & 0777)));
  }

  std::string text;
  text.resize(kMaxKeyFileSize + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      base::Wipe(text);
      return base::Fail(base::WrapPrefix("read private key", base::SystemError("read", privatePath, err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFileSize) {
    base::Wipe(text);
    return base::Fail(base::Error(fmt::format("read private key: file exceeds {} bytes", kMaxKeyFileSize)));
  }
  text.resize(got);

  auto block = DecodePEM(text);
  bool wellFormed = block && block->type == kPrivateKeyPEMType && OnlyWhiteSpace(block->rest);
  base::Wipe(text);  // `block->rest` points into it: judged above
  if (!wellFormed) {
    if (block) base::Wipe(block->body);
    return base::Fail(base::Error("invalid private key PEM"));
  }
  const unsigned char* p = block->body.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->body.size()));
  bool trailing = p8 != nullptr && p != block->body.data() + block->body.size();
  base::Wipe(block->body);
  if (p8 == nullptr || trailing) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (trailing) return base::Fail(base::Error("parse private key: trailing data after PKCS #8 structure"));
    return base::Fail(base::WrapPrefix("parse private key", OpenSSLError("malformed PKCS #8 structure")));
  }
  EvpPkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return base::Fail(base::WrapPrefix("parse private key", OpenSSLError("unsupported PKCS #8 key")));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return base::Fail(base::Error("private key is not Ed25519"));
  return IdentityAccess::fromKey(std::move(key));
}

base::Result<PublicKey> ParsePublicPEM(std::string_view content) {
  auto block = DecodePEM(content);
  if (!block || block->type != kPublicKeyPEMType || !OnlyWhiteSpace(block->rest)) {
    return base::Fail(base::Error("invalid public key PEM"));
  }
  const unsigned char* p = block->body.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->body.size())));
  if (!key) return base::Fail(base::WrapPrefix("parse public key", OpenSSLError("malformed SubjectPublicKeyInfo")));
  if (p != block->body.data() + block->body.size()) {
    return base::Fail(base::Error("parse public key: trailing data after SubjectPublicKeyInfo"));
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return base::Fail(base::Error("public key is not Ed25519"));
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::Fail(base::Error("public key is not Ed25519"));
  }
  return pub;
}

std::string PublicKeyHash(base::ByteView key) { return base::Sha256Hex(key); }

bool VerifyEd25519(base::ByteView publicKey, base::ByteView message, base::ByteView signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ClearOpenSSLErrors();
  return ok;
}

}  // namespace korvane::identity
