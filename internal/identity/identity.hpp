// A node's Ed25519 identity: its key pair, the two key files and the key hash
// that names the node everywhere.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::identity {

inline constexpr std::string_view kPrivateKeyPEMType = "KORVANE ED25519 PRIVATE KEY";
inline constexpr std::string_view kPublicKeyPEMType = "KORVANE ED25519 PUBLIC KEY";

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;  // seed followed by the public key
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// What a certificate or TLS signer asks for. Only pure Ed25519 (no pre-hash)
// exists for these keys.
struct SignerOptions {
  bool prehashed = false;
};

class NodeIdentity;

// The node key in the form certificate creation and TLS servers take: an
// OpenSSL key object, plus the checked signing operation.
class NodeSigner {
 public:
  PublicKey Public() const;
  // Fails with "pairing certificate requires Ed25519 pure signing" when the
  // options are absent or ask for a pre-hash.
  base::Result<Signature> Sign(base::ByteView message, const std::optional<SignerOptions>& options) const;
  // Borrowed; valid while this signer or its identity lives. Pass it to
  // X509_sign or SSL_CTX_use_PrivateKey (which take their own reference).
  EVP_PKEY* Key() const;

  struct Impl;  // defined in identity.cpp

 private:
  friend class NodeIdentity;
  explicit NodeSigner(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An Ed25519 key pair. Read-only once made; copies share the key and may be
// used from any number of threads.
class NodeIdentity {
 public:
  // A fresh copy of the public key.
  PublicKey Public() const;
  // PublicKeyHash of the public key.
  std::string PublicHash() const;
  // Pure Ed25519 (RFC 8032, no pre-hash, no context).
  Signature Sign(base::ByteView message) const;
  Signature Sign(std::string_view message) const { return Sign(base::AsBytes(message)); }
  NodeSigner Signer() const;

  // An identity from a 32-byte seed, without files: for tests and tools that
  // need fixed keys.
  static base::Result<NodeIdentity> FromSeed(base::ByteView seed);

 private:
  friend struct IdentityAccess;
  friend class NodeSigner;
  explicit NodeIdentity(std::shared_ptr<const NodeSigner::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const NodeSigner::Impl> impl_;
};

// Creates a new key pair and both files. When the private key file already
// exists, returns Load of it and writes nothing to it. The directories of both
// paths must be private to the effective user (0700) or missing (then created
// 0700); a stale public key file is replaced atomically. When the public file
// cannot be written, the private one is removed again: for a key other runs
// may be loading, use LoadOrGenerate, which holds them off meanwhile.
base::Result<NodeIdentity> Generate(const std::string& privatePath, const std::string& publicPath);

// A node's credentials (its key pair and, on the hub, its carrier
// certificate files) are made under one lock: <private key path>.lock, in
// the key's private directory. LockCredentials takes it, trying again every
// 25 ms while another process holds it, for at most `wait`; after that the
// error wraps ErrCredentialsBusy. A holder makes files for milliseconds.
extern const base::Error ErrCredentialsBusy;
inline constexpr std::chrono::milliseconds kCredentialsLockWait{30000};
std::string CredentialsLockPath(const std::string& privatePath);
// Whether the credentials lock file is one a lock can be taken on: absent,
// or a private regular file of the effective user. Otherwise the error
// (wrapping ErrCredentialsLockUnfit) names it, says what it is, and gives
// the way out; LockCredentials fails with that error too.
extern const base::Error ErrCredentialsLockUnfit;
base::Result<void> CheckCredentialsLock(const std::string& privatePath);
base::Result<transactionlock::Lock> LockCredentials(const std::string& privatePath,
                                                    std::chrono::milliseconds wait = kCredentialsLockWait);

// Load, and Generate when the private key file does not exist, as one step
// for every process that does the same for this key: a key whose public file
// already describes it is final and loaded at once; anything else (no key, or
// a key still without its public file) is looked at again under the
// credentials lock, which a run making the key holds until its last write.
// So a key that a failed public-key write takes back again was never loaded
// by anyone else. A key in directories unfit for making one is final too, and
// loaded as it is. What runs killed while making a key left is swept under
// the lock. Load's failures other than a missing file come back unchanged.
base::Result<NodeIdentity> LoadOrGenerate(const std::string& privatePath, const std::string& publicPath);

// Removes what key creations killed before they named their files left in
// the private key's directory (staged files no living writer holds, and the
// temporary names earlier versions used). Only what is certainly a leftover
// goes: nothing in a directory that is not a private one of the effective
// user, and no file of another user. Failures are ignored.
void SweepKeyTemporaries(const std::string& privatePath);

// Reads the private key file (never through a symbolic link); the public key
// file is not needed. A missing file gives "stat private key: %w" whose cause
// satisfies IsNotExist.
base::Result<NodeIdentity> Load(const std::string& privatePath);

// The public key from the content of a public key file.
base::Result<PublicKey> ParsePublicPEM(std::string_view content);

// SHA-256 of the given bytes in 64 lower-case hexadecimal characters.
std::string PublicKeyHash(base::ByteView key);
inline std::string PublicKeyHash(const PublicKey& key) { return PublicKeyHash(base::ByteView(key)); }

// Pure Ed25519 verification of `signature` over `message` with a 32-byte key.
bool VerifyEd25519(base::ByteView publicKey, base::ByteView message, base::ByteView signature);

}  // namespace korvane::identity
