// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "internal/app/edge/pair_join.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/crypto.hpp"
#include "internal/identity/openssl_error.hpp"
#include "internal/pairing/certificates.hpp"

namespace korvane::app::edge {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::system_clock;

namespace {

// ALPN wire form is a one-byte length followed by the name: a 14-character name is sent as 0x0e
// and then its 14 bytes. The length has to fit that single byte.
const std::string kALPNWire =
    std::string(1, static_cast<char>(pairing::kPairALPN.size())) + std::string(pairing::kPairALPN);

// Wipes the proof key on every way out of the exchange.
struct ProofKey {
  base::Sha256Digest key{};
  ~ProofKey() { base::Wipe(key); }
};

// The exchange's network state, shared with the context hook that closes it.
struct Exchange {
  // Members are destroyed in reverse order, so the loop comes first: the resolver and the stream
  // go before the loop and the TLS context they refer to.
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  std::optional<pairing::PairTLSStream> stream;
  tcp::resolver resolver{ioc};
  std::mutex mu;
  // Written and read on the loop, which a single thread runs, so it needs no lock.
  bool closed = false;

  // Posted from the context hook: ends the dial, the handshake or any read
  // or write in progress.
  void Abort() {
    // The hook may fire on another thread, and sockets are not to be touched while the loop uses
    // them, so the work is handed to the loop.
    asio::post(ioc, [this] {
      // Cancelling does nothing to an operation that has already completed but whose coroutine has
      // not resumed yet. The flag lets the exchange notice the abort in that gap.
      closed = true;
      resolver.cancel();
      if (stream) {
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
      }
    });
  }
};

// `mu` guards `ex`; null means the exchange is over and a late hook has nothing to abort.
struct Gate {
  std::mutex mu;
  Exchange* ex = nullptr;
};

// The one extra check on the completed handshake: exactly the pinned
// temporary certificate, with the bundle's hub key.
base::Result<void> checkPinnedPeer(SSL* ssl, std::string_view hubKeyHash) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // On the client side this chain includes the server's own certificate, so a count of one means
  // it sent no intermediates.
  if (chain == nullptr || sk_X509_num(chain) != 1) {
    return base::Fail(base::Error("pair join TLS chain is not the pinned temporary certificate"));
  }
  auto key = pairing::CertificateEd25519Key(sk_X509_value(chain, 0));
  if (!key) return base::Fail(base::Error("pair join TLS public key is not Ed25519"));
  if (!base::ConstantTimeEqual(identity::PublicKeyHash(*key), hubKeyHash)) {
    return base::Fail(base::Error("pair join Hub key pin mismatch"));
  }
  return {};
}

// Prefixes every failure up to and including the pin check, so callers can tell them from failures
// of the messages that follow.
base::Error dialError(const base::Error& cause) {
  return base::Wrapf(cause, "pair join TLS dial: {}", cause.Message());
}

// A TLS server that offers no protocol of ours ends the handshake with this
// alert. On the hub's carrier port that is most often its serve, whose
// carriers speak their own protocols, left running where pair listen
// should be.
bool noApplicationProtocol(const boost::system::error_code& ec) {
  // Error values are unique only within a category, so the category is checked first. For an SSL
  // error the value is a packed OpenSSL code, from which the reason is extracted.
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL;
}

base::Error notThePairListener(const base::Error& cause, std::string_view endpoint, bool recovery) {
  const std::string_view listener = recovery ? "pair recovery-listen" : "pair listen";
  return base::Wrapf(cause,
                     "{}: {} is held by something that is not the hub's {}, most often the hub's serve: on the hub, "
                     "stop it (systemctl stop korvane-hub, or Ctrl-C where korvane-hub serve runs by hand), start "
                     "korvane-hub {} there, then run this command again",
                     cause.Message(), endpoint, listener, listener);
}

// Borrowed pointers, passed by value so that the coroutine frame holds its own copy. What they
// point to stays alive because joinScoped blocks until the loop has run out.
struct JoinInput {
  const base::Context* ctx;
  const identity::NodeIdentity* node;
  const pairing::BundleClaims* claims;
  const pairing::ProofScope* scope;
};

// Runs on the loop in joinScoped and reports every expected failure as a Result. Up to the
// handshake, each resumption checks `closed` as well as the error code, since an abort can arrive
// just after a step succeeded.
asio::awaitable<base::Result<pairing::ExchangeResult>> exchange(Exchange& ex, JoinInput in) {
  const pairing::BundleClaims& claims = *in.claims;
  const base::Context& ctx = *in.ctx;
  // Prefers the context's own error, so a timeout or cancellation is reported as such and not as
  // the "operation aborted" that closing the socket produces.
  auto ctxError = [&ctx](const boost::system::error_code& ec) {
    if (ctx.Done()) return ctx.Err().value_or(base::Canceled);
    return base::Error(ec.message());
  };

  // Dial and handshake.
  std::size_t colon = claims.IranEndpoint.rfind(':');
  std::string host = claims.IranEndpoint.substr(0, colon);
  std::string port = claims.IranEndpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto [rec, endpoints] = co_await ex.resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  // With `closed` set and no error code, operation_aborted stands in, so that a failure never
  // carries a success code.
  if (rec || ex.closed) co_return base::Fail(dialError(ctxError(rec ? rec : asio::error::operation_aborted)));
  // Created only once the name is resolved, which is why Abort tests for it. From here on Abort
  // can close the socket.
  ex.stream.emplace(ex.ioc, ex.tls);
  auto [cec, connected] =
      co_await asio::async_connect(ex.stream->lowest_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
  (void)connected;
  if (cec || ex.closed) co_return base::Fail(dialError(ctxError(cec ? cec : asio::error::operation_aborted)));

  SSL* ssl = ex.stream->native_handle();
  // The first call sends the server name, by which the hub finds the token; the second makes
  // verification check the certificate against it. SSL_set_alpn_protos returns 0 on success, the
  // reverse of the other two.
  if (SSL_set_tlsext_host_name(ssl, claims.TLSServerName.c_str()) != 1 ||
      SSL_set1_host(ssl, claims.TLSServerName.c_str()) != 1 ||
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(kALPNWire.data()),
                          static_cast<unsigned int>(kALPNWire.size())) != 0) {
    co_return base::Fail(dialError(identity::OpenSSLError("pair join TLS setup")));
  }
  auto [hec] = co_await ex.stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec || ex.closed) {
    // OpenSSL's error queue belongs to the thread, so leftovers could be blamed on a later call.
    // The test below reads `hec`, not the queue, and is unaffected.
    identity::ClearOpenSSLErrors();
    const base::Error cause = ctxError(hec ? hec : asio::error::operation_aborted);
    // The hint about a wrong listener is withheld when our own abort ended the handshake.
    if (!ex.closed && noApplicationProtocol(hec)) {
      co_return base::Fail(dialError(notThePairListener(
          cause, claims.IranEndpoint, in.scope->Purpose == pairing::kRecoverExistingPair)));
    }
    co_return base::Fail(dialError(cause));
  }
  if (auto pinned = checkPinnedPeer(ssl, claims.HubKeyHash); !pinned) co_return base::Fail(dialError(pinned.error()));

  // hello -> challenge -> proof -> result.
  const identity::PublicKey edgeKey = in.node->Public();
  // Used twice: bound into the proof below, then compared with the edge key hash in the result.
  const std::string edgeKeyHash = in.node->PublicHash();
  auto hello = pairing::EncodeTyped(pairing::kTypeHello,
                                    pairing::PairHello{claims.TokenID, claims.Nonce, base::EncodeBase64URL(edgeKey)});
  if (!hello) co_return base::Fail(hello.error());
  if (auto s = co_await pairing::WriteFrame(*ex.stream, std::move(*hello)); !s) co_return base::Fail(s.error());

  pairing::PairChallenge challengeMsg;
  if (auto s = co_await pairing::ReadFrame(*ex.stream, std::string(pairing::kTypeChallenge),
                                           pairing::DecodeInto(challengeMsg));
      !s) {
    co_return base::Fail(s.error());
  }
  auto challenge = base::DecodeBase64URL(challengeMsg.Challenge);
  // The size counts decoded bytes, not base64url characters.
  if (!challenge || challenge->size() != 32) co_return base::Fail(base::Error("pair join challenge is invalid"));

  ProofKey proofKey;
  {
    // Decoded only to check the encoding. The proof key is derived from the encoded text, so the
    // decoded bytes are wiped at once.
    auto secret = base::DecodeBase64URL(claims.Secret);
    if (!secret) co_return base::Fail(base::Error("pair join secret encoding is invalid"));
    base::Wipe(*secret);
  }
  proofKey.key = pairing::SecretProofKey(claims.Secret);
  // Both the secret proof and the signature cover this input. Since it includes the hub's
  // challenge, a proof made for one challenge does not fit another.
  base::Bytes input = pairing::ScopedProofInput(*in.scope, claims.TokenID, claims.Nonce, edgeKeyHash, *challenge);
  base::Sha256Digest secretProof = pairing::ScopedSecretProof(proofKey.key, input);
  identity::Signature signature = in.node->Sign(input);
  auto proof = pairing::EncodeTyped(
      pairing::kTypeProof, pairing::PairProof{base::EncodeBase64URL(secretProof), base::EncodeBase64URL(signature)});
  base::Wipe(input);
  if (!proof) {
    // Unlike the proof key, this digest has no guard that wipes it, so each way out from here must
    // do so itself.
    base::Wipe(secretProof);
    co_return base::Fail(proof.error());
  }
  // The outcome is kept and tested after the wipe, so the digest is cleared whether or not the
  // write succeeded.
  auto sent = co_await pairing::WriteFrame(*ex.stream, std::move(*proof));
  base::Wipe(secretProof);
  if (!sent) co_return base::Fail(sent.error());

  pairing::ExchangeResult result;
  if (auto s = co_await pairing::ReadFrame(*ex.stream, std::string(pairing::kTypeResult), pairing::DecodeInto(result));
      !s) {
    co_return base::Fail(s.error());
  }

  // The result must be for this hub, this edge, this bundle (and this pair).
  bool bound = base::ConstantTimeEqual(result.HubKeyHash, claims.HubKeyHash) &
               base::ConstantTimeEqual(result.EdgeKeyHash, edgeKeyHash) &
               (in.scope->Purpose != pairing::kRecoverExistingPair ||
                base::ConstantTimeEqual(result.PairID, in.scope->ExistingPairID)) &
               base::ConstantTimeEqual(result.HubCarrierCertificateHash, claims.HubCarrierCertificateHash) &
               base::ConstantTimeEqual(result.ForwardingPolicyHash, claims.ForwardingPolicyHash) &
               !result.EdgeCarrierCertificate.empty();
  // The terms are joined with & and not &&, so one mismatch does not skip the later comparisons.
  // The pair ID is compared only in a recovery; a plain join learns it from this result.
  if (!bound) co_return base::Fail(base::Error("pair join response key binding is invalid"));
  auto hubDER = base::DecodeBase64URL(claims.HubCarrierCertificate);
  auto edgeDER = base::DecodeBase64URL(result.EdgeCarrierCertificate);
  if (!hubDER || !edgeDER) co_return base::Fail(base::Error("pair join carrier certificate encoding is invalid"));
  // The hashes above do not vouch for the issued certificate itself, so it is checked here against
  // the hub's carrier certificate, this edge's key, the pair ID and the current time.
  auto verified = pairing::ValidateEdgeCarrierCertificate(*edgeDER, *hubDER, edgeKey, result.PairID, Clock::now());
  if (!verified) {
    co_return base::Fail(base::Wrapf(verified.error(), "pair join carrier certificate verification: {}",
                                     verified.error().Message()));
  }
  co_return result;
}

// Checks all input before any network use, then runs one exchange to its end on the calling
// thread, with a loop and TLS context of its own. Blocking here keeps the borrowed arguments and
// the locals valid for the coroutine.
base::Result<pairing::ExchangeResult> joinScoped(const base::Context& parent, const identity::NodeIdentity* node,
                                                 const pairing::BundleClaims& claims,
                                                 std::chrono::nanoseconds timeout, const pairing::ProofScope& scope) {
  if (node == nullptr) return base::Fail(base::Error("pair join requires an Edge identity"));
  if (auto s = claims.Validate(Clock::now()); !s) return base::Fail(s.error());
  // The default is applied before the range check, so 0 becomes 45 s and passes. Both bounds are
  // allowed: 1 s and 60 s pass, 500 ms and 61 s are refused.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultJoinTimeout;
  if (timeout < std::chrono::seconds(1) || timeout > std::chrono::seconds(60)) {
    return base::Fail(base::Error("pair join timeout must be 1s..1m"));
  }
  auto der = base::DecodeBase64URL(claims.TLSCertificate);
  if (!der) return base::Fail(base::Error("pair join TLS certificate encoding is invalid"));
  pairing::Certificate pinned = pairing::ParseCertificateDER(*der);
  if (!pinned) {
    identity::ClearOpenSSLErrors();
    return base::Fail(base::Error("pair join TLS certificate is invalid"));
  }

  // Declared ahead of the context, the gate and the hook, so it outlives them all.
  Exchange ex;
  SSL_CTX* tls = ex.tls.native_handle();
  SSL_CTX_set_min_proto_version(tls, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(tls, TLS1_3_VERSION);
  SSL_CTX_set_options(tls, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
  // The bundle's temporary certificate is the only trusted root.
  X509_STORE* store = X509_STORE_new();
  // X509_STORE_add_cert takes its own reference, so `pinned` still owns its own. The store is
  // freed here on failure because the TLS context does not own it yet.
  if (store == nullptr || X509_STORE_add_cert(store, pinned.get()) != 1) {
    if (store != nullptr) X509_STORE_free(store);
    return base::Fail(identity::OpenSSLError("pair join trust store"));
  }
  // Ownership of the store passes to the TLS context, so it must not be freed after this.
  SSL_CTX_set_cert_store(tls, store);
  // With no callback, OpenSSL's own verdict stands and a failed verification ends the handshake.
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);

  // The clock starts here and covers name resolution, the dial and every message.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  std::optional<base::Result<pairing::ExchangeResult>> outcome;
  {
    // The hook may run on any thread, also after the loop has ended; it
    // reaches the exchange only through the gate, closed before `ex` dies.
    auto gate = std::make_shared<Gate>();
    gate->ex = &ex;
    base::ScopedHook hook(ctx, [gate] {
      // Held throughout Abort, so the closing of the gate below waits for a hook that is already
      // using the exchange.
      std::lock_guard lock(gate->mu);
      if (gate->ex != nullptr) gate->ex->Abort();
    });
    asio::co_spawn(ex.ioc, exchange(ex, JoinInput{&ctx, node, &claims, &scope}),
                   [&outcome](std::exception_ptr e, base::Result<pairing::ExchangeResult> r) {
                     // An exception escaping the coroutine becomes an error here instead of being
                     // thrown out of the loop.
                     if (e) {
                       outcome = base::Fail(base::Error("pair join failed unexpectedly"));
                     } else {
                       outcome = std::move(r);
                     }
                   });
    // Returns once no work is left, which means the exchange has finished, been aborted or failed.
    ex.ioc.run();
    hook.Release();
    std::lock_guard lock(gate->mu);
    gate->ex = nullptr;
  }
  // Comes after the gate is closed, so this cancellation cannot abort anything.
  cancel();
  // The loop has stopped, so the socket can be closed directly, without posting.
  if (ex.stream) {
    boost::system::error_code ignored;
    ex.stream->lowest_layer().close(ignored);
  }
  if (!outcome) return base::Fail(base::Error("pair join failed unexpectedly"));
  return std::move(*outcome);
}

}  // namespace

base::Result<pairing::ExchangeResult> Join(const base::Context& ctx, const identity::NodeIdentity* node,
                                           const pairing::BundleClaims& claims, std::chrono::nanoseconds timeout) {
  // The default scope does not name the recovery purpose, so the pair ID check is skipped.
  return joinScoped(ctx, node, claims, timeout, pairing::ProofScope{});
}

base::Result<pairing::ExchangeResult> JoinRecovery(const base::Context& ctx, const identity::NodeIdentity* node,
                                                   const pairing::RecoveryClaims& claims,
                                                   std::chrono::nanoseconds timeout) {
  // Checks the recovery claims as a whole; joinScoped then validates the inner pair claims for
  // itself.
  if (auto s = claims.Validate(Clock::now()); !s) return base::Fail(s.error());
  // The null test must come first, as the comparison dereferences the node.
  if (node == nullptr || !base::ConstantTimeEqual(node->PublicHash(), claims.EdgeKeyHash)) {
    return base::Fail(base::Error("pair recovery requires the admitted Edge identity"));
  }
  // The temporary scope lives until this full expression ends, so the pointer to it held by the
  // exchange stays valid throughout the join.
  return joinScoped(ctx, node, claims.Pair, timeout,
                    pairing::ProofScope{std::string(pairing::kRecoverExistingPair), claims.PairID, claims.EdgeKeyHash});
}

}  // namespace korvane::app::edge
