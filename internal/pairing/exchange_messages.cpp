// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "internal/pairing/json_fields.hpp"
#include "internal/pairing/exchange_messages.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/big_endian.hpp"
#include "internal/base/crypto.hpp"

namespace korvane::pairing {

namespace asio = boost::asio;

namespace {

using Reader = std::function<base::Result<void>(const nlohmann::ordered_json&)>;

// Shared decoder for payloads made up only of string members: each pair joins a JSON key to the
// member it fills. Values build up in a local `out`, so a failure partway hands the caller an
// error and no half-filled object. Finish must come after the last TakeText, because it judges
// what is left over: {"challenge":"x","extra":1} fails there with an unknown field error.
template <typename T>
base::Result<T> readTexts(const nlohmann::ordered_json& v,
                          std::initializer_list<std::pair<std::string_view, std::string T::*>> fields) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  T out;
  for (auto [key, member] : fields) {
    if (auto s = TakeText(*obj, key, out.*member); !s) return base::Fail(s.error());
  }
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return out;
}

// Turns a failed read into the base error that tells a close between reads from a cut.
// `transferred` counts the bytes of that one read: end of file after 0 bytes gives ErrEOF, after 2
// of 4 header bytes ErrUnexpectedEOF. A peer that drops the connection without the TLS close
// message gives ErrUnexpectedEOF even at 0 bytes.
base::Error streamError(const boost::system::error_code& ec, std::size_t transferred) {
  if (ec == asio::error::eof) return transferred == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
  if (ec == asio::ssl::error::stream_truncated) return base::ErrUnexpectedEOF;
  return base::Error(ec.message());
}

}  // namespace

// The keys here and in ReadJSON must change together, since the strict reader refuses a key it
// does not know. Key order shows in the output bytes.
void PairHello::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("token_id").String(TokenID).Key("nonce").String(Nonce);
  w.Key("edge_public_key").String(EdgePublicKey).EndObject();
}
base::Result<PairHello> PairHello::ReadJSON(const nlohmann::ordered_json& v) {
  return readTexts<PairHello>(v, {{"token_id", &PairHello::TokenID},
                                  {"nonce", &PairHello::Nonce},
                                  {"edge_public_key", &PairHello::EdgePublicKey}});
}

void PairChallenge::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("challenge").String(Challenge).EndObject();
}
base::Result<PairChallenge> PairChallenge::ReadJSON(const nlohmann::ordered_json& v) {
  return readTexts<PairChallenge>(v, {{"challenge", &PairChallenge::Challenge}});
}

void PairProof::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("secret_proof").String(SecretProof).Key("edge_signature").String(EdgeSignature).EndObject();
}
base::Result<PairProof> PairProof::ReadJSON(const nlohmann::ordered_json& v) {
  return readTexts<PairProof>(v, {{"secret_proof", &PairProof::SecretProof},
                                  {"edge_signature", &PairProof::EdgeSignature}});
}

// Payload of a kTypeError frame. DecodeFrameBody reads it itself, so it does not reach a caller's
// `into`.
void PairFailure::WriteJSON(base::JsonWriter& w) const { w.BeginObject().Key("code").String(Code).EndObject(); }
base::Result<PairFailure> PairFailure::ReadJSON(const nlohmann::ordered_json& v) {
  return readTexts<PairFailure>(v, {{"code", &PairFailure::Code}});
}

void ExchangeResult::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("pair_id").String(PairID);
  w.Key("edge_carrier_certificate").String(EdgeCarrierCertificate);
  w.Key("hub_carrier_certificate_hash").String(HubCarrierCertificateHash);
  w.Key("forwarding_policy_hash").String(ForwardingPolicyHash);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("features");
  WriteTextList(w, Features);
  w.EndObject();
}

// Does by hand what readTexts does, because Features is a list and not a string. The pointers in
// the table refer to the local `r`, and Finish again runs last, once the list has been taken too.
base::Result<ExchangeResult> ExchangeResult::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  ExchangeResult r;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"pair_id", &r.PairID},
           {"edge_carrier_certificate", &r.EdgeCarrierCertificate},
           {"hub_carrier_certificate_hash", &r.HubCarrierCertificateHash},
           {"forwarding_policy_hash", &r.ForwardingPolicyHash},
           {"hub_key_hash", &r.HubKeyHash},
           {"edge_key_hash", &r.EdgeKeyHash}}) {
    if (auto s = TakeText(*obj, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = TakeTextList(*obj, "features", r.Features); !s) return base::Fail(s.error());
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return r;
}

// Builds the whole frame in memory. `payload` is called right after the "payload" key, so it must
// write one complete JSON value. The limit applies to the body alone: 65536 bytes pass and make a
// frame of 65540. The scratch body is wiped on both paths since it may hold a secret proof; the
// returned frame still carries that text until WriteFrame wipes it.
base::Result<std::string> EncodeFrame(std::string_view type, const std::function<void(base::JsonWriter&)>& payload) {
  base::JsonWriter w;
  w.BeginObject().Key("version").Int(kFrameVersion).Key("type").String(type).Key("payload");
  payload(w);
  w.EndObject();
  std::string body = w.Take();
  if (body.empty() || body.size() > kMaxFrameBody) {
    base::Wipe(body);
    return base::Fail(base::Error("pair exchange message exceeds limit"));
  }
  std::string frame(4, '\0');
  // The size check above keeps this cast from losing bits. A body of 300 bytes gets the header 00
  // 00 01 2C.
  base::StoreBE32(reinterpret_cast<std::uint8_t*>(frame.data()), static_cast<std::uint32_t>(body.size()));
  frame += body;
  base::Wipe(body);
  return frame;
}

// ReadFrame sizes its buffer from this value, so the bound limits what a peer can make it
// allocate: a header of FF FF FF FF is refused before any body is read.
base::Result<std::size_t> FrameBodyLength(std::span<const std::uint8_t, 4> h) {
  const std::uint32_t n = base::LoadBE32(h.data());
  if (n < 1 || n > kMaxFrameBody) return base::Fail(base::Error("pair exchange message size is invalid"));
  return static_cast<std::size_t>(n);
}

// Parses the whole text before calling `into`, so the callback does not run on malformed input.
// Both kinds of trailing content get one message; other parse errors pass through unchanged.
base::Result<void> DecodeStrict(std::string_view bytes, const Reader& into) {
  auto v = base::ParseJSON(bytes);
  if (!v) {
    if (base::Is(v.error(), base::ErrJSONTrailingValue) || base::Is(v.error(), base::ErrJSONTrailingData)) {
      return base::Fail(base::Error("pair exchange contains trailing data"));
    }
    return base::Fail(v.error());
  }
  return into(*v);
}

// The envelope is unpacked into locals first, then judged in a fixed order: version, error frame,
// expected type, payload. A frame with version 1 and a wrong type therefore reports the version.
base::Result<void> DecodeFrameBody(std::string_view body, std::string_view expectedType, const Reader& into) {
  std::int64_t version = 0;
  std::string type;
  nlohmann::ordered_json payload;
  auto frame = DecodeStrict(body, [&](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto obj = base::StrictObject::From(v);
    if (!obj) return base::Fail(obj.error());
    // The full integer range is accepted so that a wrong number reaches the version check below
    // and gets its message. An absent version leaves 0, which fails the same check.
    auto ver = obj->TakeInt("version", INT64_MIN, INT64_MAX, "int");
    if (!ver) return base::Fail(ver.error());
    if (*ver) version = **ver;
    if (auto s = TakeText(*obj, "type", type); !s) return base::Fail(s.error());
    auto p = obj->TakeRaw("payload");
    if (!p) return base::Fail(p.error());
    // Moved out to the enclosing function, as `obj` ends with this lambda.
    if (*p) payload = std::move(**p);
    return obj->Finish();
  });
  if (!frame) return base::Fail(frame.error());
  if (version != kFrameVersion) return base::Fail(base::Error("pair exchange version is invalid"));
  // Tested before the expected type, so a peer's refusal is reported as such and not as a message
  // out of order. An unreadable payload or an empty code falls back to the plain message.
  if (type == kTypeError) {
    auto failure = PairFailure::ReadJSON(payload);
    if (failure && !failure->Code.empty()) return base::Fail(base::Errorf("pair exchange failed: {}", failure->Code));
    return base::Fail(base::Error("pair exchange failed"));
  }
  if (type != expectedType) return base::Fail(base::Error("pair exchange message order is invalid"));
  return into(payload);
}

// The coroutine takes `frame` by value so the buffer lives across the suspension; `stream` is a
// reference and must outlive the call. Asio allows one write at a time on a TLS stream, so callers
// must await this before starting another.
asio::awaitable<base::Result<void>> WriteFrame(PairTLSStream& stream, std::string frame) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  // Compared before the wipe, so the result does not depend on what Wipe does to the size.
  const bool shortWrite = n != frame.size();
  base::Wipe(frame);
  if (ec) co_return base::Fail(base::Error(ec.message()));
  if (shortWrite) co_return base::Fail(base::ErrShortWrite);
  co_return base::Result<void>();
}

// Reads exactly 4 bytes, then exactly the announced length, so no byte of a following frame is
// consumed. Whatever `into` refers to, such as the destination given to DecodeInto, must stay
// alive until the coroutine finishes.
asio::awaitable<base::Result<void>> ReadFrame(PairTLSStream& stream, std::string expectedType, Reader into) {
  std::array<std::uint8_t, 4> header{};
  auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (hec) {
    base::Error cause = streamError(hec, hn);
    co_return base::Fail(base::Wrapf(cause, "pair exchange {} header_read: {}", expectedType, cause.Message()));
  }
  auto length = FrameBodyLength(header);
  if (!length) co_return base::Fail(length.error());
  std::string body(*length, '\0');
  auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (bec) {
    base::Error cause = streamError(bec, bn);
    co_return base::Fail(base::Wrapf(cause, "pair exchange {} body_read: {}", expectedType, cause.Message()));
  }
  auto decoded = DecodeFrameBody(body, expectedType, into);
  // Wiped only after decoding, which works on a view of this buffer, and whether or not decoding
  // succeeded.
  base::Wipe(body);
  co_return decoded;
}

}  // namespace korvane::pairing
