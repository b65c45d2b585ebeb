/*
 * Runs both ends of the exchange that decides whether a new carrier may be used. Messages are
 * turned into compact JSON, put behind a 4-byte length and written; on the way in the same steps
 * run backwards, ending in a strict decode into a plain struct. Both sides build identical proof
 * bytes, sign them under their own role and verify the peer's signature over the other role. A
 * guard covers the exchange in time and shares a small state block with the hook that closes the
 * carrier. It must be finished before the carrier changes hands, so success is reported only after
 * finish() finds the context still alive.
 */
#include "internal/app/common/admission.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include <boost/asio/buffer.hpp>

#include "internal/base/big_endian.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/pairing/json_fields.hpp"

namespace korvane::app::common {

namespace {

using base::Fail;

base::Error hubConfigIncomplete() { return base::Error("app: Hub carrier admission configuration is incomplete"); }
// One error for a wrong version, a non-empty intent and a malformed pair ID alike.
base::Error identityInvalid() { return base::Error("app: carrier admission identity is invalid"); }
base::Error challengeInvalid() { return base::Error("app: Hub carrier admission challenge is invalid"); }

// Zero and negative durations select the 10 s default; 500 ms stays 500 ms.
std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds t) {
  return t > std::chrono::nanoseconds::zero() ? t : std::chrono::nanoseconds(kDefaultAdmissionTimeout);
}

// ---- Encoding: members in the order they travel; intent only when set ----

void writeHead(base::JsonWriter& w, std::int64_t version, const std::string& intent) {
  // The object is left open here: each encode() adds its own members and must call EndObject()
  // before Take().
  w.BeginObject();
  w.Key("version").Int(version);
  if (!intent.empty()) w.Key("intent").String(intent);
}

std::string encode(const admissionHello& m) {
  base::JsonWriter w;
  writeHead(w, m.Version, m.Intent);
  w.Key("pair_id").String(m.PairID);
  w.Key("edge_public_key").String(m.EdgePublicKey);
  w.EndObject();
  return w.Take();
}

std::string encode(const admissionChallenge& m) {
  base::JsonWriter w;
  writeHead(w, m.Version, m.Intent);
  w.Key("challenge").String(m.Challenge);
  w.Key("pair_id").String(m.PairID);
  w.Key("hub_public_key").String(m.HubPublicKey);
  w.Key("hub_key_hash").String(m.HubKeyHash);
  w.Key("edge_key_hash").String(m.EdgeKeyHash);
  w.Key("hub_signature").String(m.HubSignature);
  w.EndObject();
  return w.Take();
}

std::string encode(const admissionResponse& m) {
  base::JsonWriter w;
  writeHead(w, m.Version, m.Intent);
  w.Key("pair_id").String(m.PairID);
  w.Key("edge_signature").String(m.EdgeSignature);
  w.EndObject();
  return w.Take();
}

std::string encode(const admissionAck& m) {
  base::JsonWriter w;
  writeHead(w, m.Version, m.Intent);
  w.Key("admitted").Bool(m.Admitted);
  w.Key("pair_id").String(m.PairID);
  w.Key("hub_key_hash").String(m.HubKeyHash);
  w.Key("edge_key_hash").String(m.EdgeKeyHash);
  w.EndObject();
  return w.Take();
}

// ---- Strict decoding: an absent member keeps its zero value ----

using TextFields = std::initializer_list<std::pair<std::string_view, std::string*>>;

// Takes the known members out one by one, so that Finish() at the end can refuse whatever is left
// over. An absent member leaves its target untouched, which means zero values only if the caller
// passes a freshly built message.
base::Result<void> decodeFields(const nlohmann::ordered_json& v, std::int64_t& version, TextFields texts,
                                bool* admitted = nullptr) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return Fail(obj.error());
  // The full 64-bit range is accepted here, so version 4 decodes without error and is refused
  // later by the exchange with its own message.
  auto n = obj->TakeInt("version", INT64_MIN, INT64_MAX, "int");
  if (!n) return Fail(n.error());
  // Two layers: a failed result is a bad member, while an empty optional inside a good result is
  // an absent one.
  if (*n) version = **n;
  for (auto [key, field] : texts) {
    if (auto s = pairing::TakeText(*obj, key, *field); !s) return Fail(s.error());
  }
  // Passed by the ack alone. If "admitted" is absent the flag keeps its initial false, so such an
  // ack admits nobody.
  if (admitted != nullptr) {
    auto b = obj->TakeBool("admitted");
    if (!b) return Fail(b.error());
    if (*b) *admitted = **b;
  }
  return obj->Finish();
}

base::Result<void> decode(const nlohmann::ordered_json& v, admissionHello& m) {
  return decodeFields(v, m.Version,
                      {{"intent", &m.Intent}, {"pair_id", &m.PairID}, {"edge_public_key", &m.EdgePublicKey}});
}

base::Result<void> decode(const nlohmann::ordered_json& v, admissionChallenge& m) {
  return decodeFields(v, m.Version,
                      {{"intent", &m.Intent},
                       {"challenge", &m.Challenge},
                       {"pair_id", &m.PairID},
                       {"hub_public_key", &m.HubPublicKey},
                       {"hub_key_hash", &m.HubKeyHash},
                       {"edge_key_hash", &m.EdgeKeyHash},
                       {"hub_signature", &m.HubSignature}});
}

base::Result<void> decode(const nlohmann::ordered_json& v, admissionResponse& m) {
  return decodeFields(v, m.Version, {{"intent", &m.Intent}, {"pair_id", &m.PairID}, {"edge_signature", &m.EdgeSignature}});
}

base::Result<void> decode(const nlohmann::ordered_json& v, admissionAck& m) {
  return decodeFields(v, m.Version,
                      {{"intent", &m.Intent},
                       {"pair_id", &m.PairID},
                       {"hub_key_hash", &m.HubKeyHash},
                       {"edge_key_hash", &m.EdgeKeyHash}},
                      &m.Admitted);
}

// ---- Framing ----

asio::awaitable<base::Result<void>> writeFramed(base::ByteStream& w, std::string body) {
  // Checked before the size is narrowed to 32 bits and before the first byte leaves, so a refused
  // body puts nothing on the wire.
  if (body.empty() || body.size() > kMaxAdmissionMessageBytes) {
    co_return Fail(base::Error("app: carrier admission message exceeds limit"));
  }
  std::array<std::uint8_t, 4> length{};
  // A body of 300 bytes gets the prefix 00 00 01 2C.
  base::StoreBE32(length.data(), static_cast<std::uint32_t>(body.size()));
  if (auto r = co_await writeAdmissionAll(w, base::AsText(length)); !r) co_return r;
  co_return co_await writeAdmissionAll(w, body);
}

// Fills `buf` completely: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends inside.
asio::awaitable<base::Result<void>> readFull(base::ByteStream& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // One read may deliver less than asked for: a 4-byte head arriving as 1 and then 3 bytes takes
    // two rounds, the second into the subspan starting at offset 1.
    auto n = co_await r.ReadSome(buf.subspan(got));
    if (!n) {
      if (got > 0 && base::Is(n.error(), base::ErrEOF)) co_return Fail(base::ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return base::Result<void>{};
}

// One frame's body: its first JSON value and what follows it.
asio::awaitable<base::Result<base::LeadingJSON>> readFramed(base::ByteStream& r) {
  std::array<std::uint8_t, 4> head{};
  if (auto h = co_await readFull(r, head); !h) co_return Fail(h.error());
  const std::uint32_t n = base::LoadBE32(head.data());
  // The length comes from the peer, so it is bounded before the buffer is allocated: no frame can
  // make this side reserve more than 16384 bytes.
  if (n == 0 || n > kMaxAdmissionMessageBytes) co_return Fail(base::Error("app: carrier admission message size is invalid"));
  std::vector<std::uint8_t> body(n);
  if (auto b = co_await readFull(r, body); !b) co_return Fail(b.error());
  co_return base::ParseLeadingJSON(base::AsText(body));
}

// The value is decoded first (its errors win), then anything after it refused.
template <typename Message>
asio::awaitable<base::Result<void>> readMessage(base::ByteStream& r, Message& dst) {
  auto framed = co_await readFramed(r);
  if (!framed) co_return Fail(framed.error());
  // Overload resolution on Message picks the matching decode(). After a failure `dst` may be
  // partly filled and must not be used.
  if (auto decoded = decode(framed->value, dst); !decoded) co_return decoded;
  if (framed->rest != base::LeadingJSON::Rest::None) {
    co_return Fail(base::Error("app: carrier admission message has trailing data"));
  }
  co_return base::Result<void>{};
}

// Runs finish() on every way out of an exchange that did not call it itself.
struct finishOnExit {
  // The co_return value is built before this destructor runs, so an exchange that fails early
  // reports its own error, for instance the read cut short by the closed carrier, and the result
  // of finish() is dropped.
  admissionIOGuard& guard;
  ~finishOnExit() { guard.finish(); }
};

}  // namespace

asio::awaitable<base::Result<void>> writeAdmissionAll(base::ByteStream& w, std::string_view bytes) {
  // The buffer only views `bytes`, so the caller has to keep them alive until the write has
  // completed. writeFramed does so by holding both prefix and body in its own coroutine frame.
  asio::const_buffer b(bytes.data(), bytes.size());
  co_return co_await w.WriteAll(std::span(&b, 1));
}

// Not a coroutine itself: the message is encoded at the call and the text moves into writeFramed's
// frame. `m` may therefore go away before the awaitable is run, but the stream may not.
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionHello& m) {
  return writeFramed(w, encode(m));
}
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionChallenge& m) {
  return writeFramed(w, encode(m));
}
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionResponse& m) {
  return writeFramed(w, encode(m));
}
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionAck& m) {
  return writeFramed(w, encode(m));
}

// The coroutine keeps references to the stream and `dst`; both must live until it has completed.
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionHello& dst) { return readMessage(r, dst); }
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionChallenge& dst) {
  return readMessage(r, dst);
}
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionResponse& dst) {
  return readMessage(r, dst);
}
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionAck& dst) { return readMessage(r, dst); }

// Signer and verifier each build these bytes independently, so any change in order, separators or
// texts must reach both programs together. The role keeps the two signatures of one exchange from
// being interchangeable.
base::Bytes admissionProofFor(std::int64_t version, std::string_view role, base::ByteView challenge,
                              std::string_view pairID, std::string_view hubKeyHash, std::string_view edgeKeyHash) {
  base::Bytes out;
  // The 8 counts the single bytes: seven zeros and the version. With 64-character hashes and a
  // 32-byte challenge, "hub" gives 28 + 8 + 3 + 32 + 64 + 64 + 20 = 219 plus the pair ID.
  out.reserve(kAdmissionProofTag.size() + 8 + role.size() + challenge.size() + pairID.size() + hubKeyHash.size() +
              edgeKeyHash.size() + kAdmissionRoleBinding.size());
  auto text = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  text(kAdmissionProofTag);
  out.push_back(0);
  // 3 and 0x103 produce the same byte, so the proof cannot tell them apart; both exchanges compare
  // the full version before they rely on it.
  out.push_back(static_cast<std::uint8_t>(version & 0xff));
  out.push_back(0);
  text(role);
  out.push_back(0);
  // Raw random bytes may contain zeros that look like separators. The layout stays unambiguous
  // because both exchanges pass exactly 32 bytes here.
  out.insert(out.end(), challenge.begin(), challenge.end());
  out.push_back(0);
  text(pairID);
  out.push_back(0);
  text(hubKeyHash);
  out.push_back(0);
  text(edgeKeyHash);
  out.push_back(0);
  text(kAdmissionRoleBinding);
  return out;
}

// ---- The guard ----

// What the hook and finish() share: whether the hook has closed the carrier.
struct admissionIOGuard::State {
  // Guards `interrupted`. The block is held through a shared_ptr by the guard and by the hook, so
  // a hook still releasing the lock does not lose it when the guard is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
};

admissionIOGuard::admissionIOGuard(base::Context ctx, base::CancelFunc cancel, transport::Carrier* carrier)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), carrier_(carrier), state_(std::make_shared<State>()) {}

// Covers a guard dropped without an explicit finish(). It may block on a running hook and it
// touches the carrier, which must therefore still exist.
admissionIOGuard::~admissionIOGuard() { finish(); }

std::unique_ptr<admissionIOGuard> guardAdmissionIO(const base::Context& ctx, transport::Carrier* carrier,
                                                   std::chrono::nanoseconds timeout) {
  auto [child, cancel] = base::WithTimeout(ctx, effectiveTimeout(timeout));
  std::unique_ptr<admissionIOGuard> guard(new admissionIOGuard(child, cancel, carrier));
  // A failure to set the deadline is ignored: the hook closes the carrier when the context ends,
  // so the time limit does not depend on this call.
  if (auto deadline = child.Deadline()) (void)carrier->SetDeadline(*deadline);
  // The hook may run on the thread that ends the context, at any moment up
  // to finish(); finish() waits for it, so the pointer stays valid.
  guard->hook_ = child.OnDone([carrier, st = guard->state_] {
    // Close comes before the flag. The other way round, finish() could return and the caller
    // destroy the carrier while Close() was still running on it.
    carrier->Close();
    std::lock_guard lock(st->mu);
    st->interrupted = true;
    st->cv.notify_all();
  });
  return guard;
}

std::optional<base::Error> admissionIOGuard::finish() {
  // `finished_` and `recorded_` have no lock, so finish() must not be called from two threads at
  // once.
  if (finished_) return recorded_;
  finished_ = true;
  // An id of 0 means the hook ran at registration, the context having ended already.
  if (hook_ == 0 || !ctx_.Unregister(hook_)) {
    // Reached only when the hook has started or already run. Waiting after a successful Unregister
    // would never end, since nobody would set the flag. The predicate also covers a hook that was
    // done before the wait began.
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->interrupted; });
  }
  // Has to be read before cancel_(), which ends the context itself and would make a successful
  // exchange look canceled. cancel_() in turn must follow the unregistering, or it would fire the
  // hook and close a good carrier.
  recorded_ = ctx_.Err();
  cancel_();
  (void)carrier_->SetDeadline(transport::Deadline{});
  return recorded_;
}

// ---- The hub side ----

asio::awaitable<base::Result<hubPair>> HubAdmission::AdmitPair(base::Context ctx,
                                                                  transport::Carrier* carrier) const {
  // Tested before the guard exists, so a misconfigured hub neither sets a deadline on the carrier
  // nor closes it. The hash is recomputed because pair records and proofs use HubKeyHash while the
  // signature comes from HubIdentity; the two must name one key.
  if (carrier == nullptr || PairsRoot.empty() || !HubIdentity || HubKeyHash.empty() ||
      identity::PublicKeyHash(HubIdentity->Public()) != HubKeyHash) {
    co_return Fail(hubConfigIncomplete());
  }
  auto guard = guardAdmissionIO(ctx, carrier, Timeout);
  // Declared after `guard`, hence destroyed before it, while the reference is still valid.
  finishOnExit finishing{*guard};

  admissionHello hello;
  if (auto r = co_await readAdmission(*carrier, hello); !r) co_return Fail(r.error());
  if (hello.Version != kAdmissionVersion || !hello.Intent.empty() || !ValidStoredPairID(hello.PairID)) {
    co_return Fail(identityInvalid());
  }
  auto edgeKey = base::DecodeBase64URL(hello.EdgePublicKey);
  if (!edgeKey || edgeKey->size() != identity::kPublicKeySize) {
    co_return Fail(base::Error("app: carrier admission Edge public key is invalid"));
  }
  // Hashed from the decoded key rather than taken from the peer, so the record is compared with
  // the very key that must later verify the signature.
  const std::string edgeKeyHash = identity::PublicKeyHash(*edgeKey);

  // The pair record decides before a single byte goes back to the edge.
  auto pair = readPair(PairsRoot, hello.PairID, HubKeyHash);
  // An unreadable record and a different key end in the same error; the difference goes to
  // PairRefused alone.
  if (!pair || pair->Record.EdgeKeyHash != edgeKeyHash) {
    // Runs inside the exchange with the guard active, so a slow callback uses up its time.
    if (PairRefused) {
      carrierRefusal refusal{.PairID = hello.PairID, .Remote = carrier->RemoteAddr().String(), .Record = std::nullopt};
      if (!pair) refusal.Record = std::move(pair.error());
      PairRefused(refusal);
    }
    co_return Fail(base::Error("app: carrier pair is not admitted"));
  }

  // Drawn anew for each exchange, so a signature from an earlier one does not verify here.
  auto challenge = base::RandomBytes(kAdmissionChallengeBytes);
  if (!challenge) co_return Fail(challenge.error());
  const auto hubProof = admissionProofFor(hello.Version, kAdmissionRoleHub, *challenge, hello.PairID, HubKeyHash,
                                          edgeKeyHash);
  const auto hubSignature = HubIdentity->Sign(hubProof);
  const auto hubPublic = HubIdentity->Public();
  admissionChallenge out{
      .Version = hello.Version,
      .Intent = hello.Intent,
      .Challenge = base::EncodeBase64URL(*challenge),
      .PairID = hello.PairID,
      .HubPublicKey = base::EncodeBase64URL(hubPublic),
      .HubKeyHash = HubKeyHash,
      .EdgeKeyHash = edgeKeyHash,
      .HubSignature = base::EncodeBase64URL(hubSignature),
  };
  if (auto r = co_await writeAdmission(*carrier, out); !r) co_return Fail(r.error());

  admissionResponse response;
  if (auto r = co_await readAdmission(*carrier, response); !r) co_return Fail(r.error());
  // The response must repeat what the hello said. This is tested before the signature, so a
  // response naming another pair gets the binding error even if it is correctly signed.
  if (response.Version != hello.Version || response.Intent != hello.Intent || response.PairID != hello.PairID) {
    co_return Fail(base::Error("app: carrier admission response binding is invalid"));
  }
  auto edgeSignature = base::DecodeBase64URL(response.EdgeSignature);
  // Built for the role "edge": the hub's own signature, which the peer has just received, cannot
  // be sent back as the answer.
  const auto edgeProof = admissionProofFor(hello.Version, kAdmissionRoleEdge, *challenge, hello.PairID, HubKeyHash,
                                           edgeKeyHash);
  // Missing, undecodable, wrongly sized and wrong signatures share one error. The order matters,
  // as the optional is dereferenced only after it is known to hold a value.
  if (!edgeSignature || edgeSignature->size() != identity::kSignatureSize ||
      !identity::VerifyEd25519(*edgeKey, edgeProof, *edgeSignature)) {
    co_return Fail(base::Error("app: carrier admission Edge proof is invalid"));
  }

  admissionAck ack{
      .Version = hello.Version,
      .Intent = hello.Intent,
      .Admitted = true,
      .PairID = hello.PairID,
      .HubKeyHash = HubKeyHash,
      .EdgeKeyHash = edgeKeyHash,
  };
  if (auto r = co_await writeAdmission(*carrier, ack); !r) co_return Fail(r.error());

  // The context may have ended after the last write, and then the hook has closed the carrier.
  // Finishing here turns that into an error instead of handing over a dead carrier, although the
  // ack has already been written.
  if (auto ended = guard->finish()) {
    co_return Fail(base::WrapPrefix("app: Hub carrier admission canceled", *ended));
  }
  // The record is the one read before the challenge; later changes to it are not seen by this
  // admission.
  co_return std::move(*pair);
}

// ---- The edge side ----

asio::awaitable<base::Result<void>> proveEdgeCarrier(base::Context ctx, transport::Carrier* carrier,
                                                     const identity::NodeIdentity* edge, std::string pairID,
                                                     std::chrono::nanoseconds timeout, std::int64_t version,
                                                     base::Bytes hubPublicKey, std::string intent) {
  // The carrier and the identity are held by pointer and must outlive the coroutine; the pair ID,
  // key and intent are its own copies.
  if (carrier == nullptr || edge == nullptr || !ValidStoredPairID(pairID) ||
      hubPublicKey.size() != identity::kPublicKeySize) {
    co_return Fail(base::Error("app: Edge carrier admission configuration is incomplete"));
  }
  if (version != kAdmissionVersion || !intent.empty()) {
    co_return Fail(base::Error("app: Edge carrier admission mode is invalid"));
  }
  // The expected hash comes from the key the caller supplied, not from anything the peer sends, so
  // the challenge is measured against the known hub.
  const std::string hubKeyHash = identity::PublicKeyHash(hubPublicKey);
  const auto edgePublic = edge->Public();
  const std::string edgeKeyHash = identity::PublicKeyHash(edgePublic);
  auto guard = guardAdmissionIO(ctx, carrier, timeout);
  finishOnExit finishing{*guard};

  admissionHello hello{.Version = version, .Intent = intent, .PairID = pairID,
                       .EdgePublicKey = base::EncodeBase64URL(edgePublic)};
  if (auto r = co_await writeAdmission(*carrier, hello); !r) co_return r;

  admissionChallenge challenge;
  if (auto r = co_await readAdmission(*carrier, challenge); !r) co_return r;
  auto nonce = base::DecodeBase64URL(challenge.Challenge);
  auto hubKey = base::DecodeBase64URL(challenge.HubPublicKey);
  auto hubSignature = base::DecodeBase64URL(challenge.HubSignature);
  // The three decoding results are tested here, each before it is dereferenced, and the nonce
  // length is settled before the proof is built. The signature is verified with the caller's hub
  // key, which the key in the challenge must also equal. Every mismatch yields the same error.
  if (!nonce || nonce->size() != kAdmissionChallengeBytes || !hubKey || !hubSignature ||
      challenge.Version != version || challenge.Intent != intent || challenge.PairID != pairID ||
      challenge.HubKeyHash != hubKeyHash || challenge.EdgeKeyHash != edgeKeyHash || *hubKey != hubPublicKey ||
      hubSignature->size() != identity::kSignatureSize ||
      !identity::VerifyEd25519(hubPublicKey,
                               admissionProofFor(version, kAdmissionRoleHub, *nonce, pairID, hubKeyHash, edgeKeyHash),
                               *hubSignature)) {
    co_return Fail(challengeInvalid());
  }

  // Signed only once the hub has proved itself, so a peer with another key never obtains an edge
  // signature.
  const auto edgeSignature =
      edge->Sign(admissionProofFor(version, kAdmissionRoleEdge, *nonce, pairID, hubKeyHash, edgeKeyHash));
  admissionResponse response{.Version = version, .Intent = intent, .PairID = pairID,
                             .EdgeSignature = base::EncodeBase64URL(edgeSignature)};
  if (auto r = co_await writeAdmission(*carrier, response); !r) co_return r;

  admissionAck ack;
  if (auto r = co_await readAdmission(*carrier, ack); !r) co_return r;
  // An ack lacking "admitted" fails here too, because the flag then stays false.
  if (ack.Version != version || ack.Intent != intent || !ack.Admitted || ack.PairID != pairID ||
      ack.HubKeyHash != hubKeyHash || ack.EdgeKeyHash != edgeKeyHash) {
    co_return Fail(base::Error("app: Hub refused carrier admission"));
  }

  // As on the hub, an ack that arrived does not count if the context ended before the guard was
  // finished.
  if (auto ended = guard->finish()) {
    co_return Fail(base::WrapPrefix("app: Edge carrier admission canceled", *ended));
  }
  co_return base::Result<void>{};
}

}  // namespace korvane::app::common
