/*
 * Turns open metadata into JSON and back, and close information into a two-byte big-endian code
 * followed by text. Validate holds the rules for open metadata and runs on both paths: before
 * anything is written and after everything is read, so both directions refuse the same field
 * values. Field limits count raw bytes, while kMaxOpenMetadataBytes bounds the JSON text itself.
 * Failures come back as error results, and the first one found ends the work.
 */
#include "internal/protocol/metadata.hpp"

#include <fmt/format.h>

#include "internal/base/big_endian.hpp"
#include "internal/base/json.hpp"
#include "internal/protocol/frame.hpp"

namespace korvane::protocol {

namespace {

constexpr std::size_t kMaxTargetHost = 253;
constexpr std::size_t kMaxMapID = 128;
constexpr std::size_t kMaxMetadataEntries = 16;
constexpr std::size_t kMaxMetadataKey = 64;
constexpr std::size_t kMaxMetadataValue = 256;
constexpr std::size_t kMaxMetadataBytes = 2048;

// Bytes are compared as unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20. Only ASCII controls and DEL are caught; U+0085 is encoded as
// C2 85 and passes.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The limit is in bytes, not characters, so a two-byte character uses up two of it. Length is
// tested before UTF-8 and control characters, and that order decides which message a text with
// several faults gets.
base::Result<void> validateText(std::string_view name, std::string_view text, std::size_t max, bool required) {
  if (required && text.empty()) return base::Fail(base::Errorf("protocol: {} is empty", name));
  if (text.size() > max) {
    return base::Fail(base::Errorf("protocol: {} is {} bytes, maximum is {}", name, text.size(), max));
  }
  if (!base::ValidUTF8(text)) return base::Fail(base::Errorf("protocol: {} is not valid UTF-8", name));
  if (hasControl(text)) return base::Fail(base::Errorf("protocol: {} contains control characters", name));
  return {};
}

}  // namespace

// Checks stop at the first violation, starting with the network since it decides which target
// fields are needed. An l3 stream may not name a port, but a target_host on it is only checked as
// text.
base::Result<void> OpenMetadata::Validate() const {
  if (Network == "l3") {
    if (TargetPort != 0) return base::Fail(base::Error("protocol: l3 stream cannot specify target_port"));
  } else if (Network == "tcp" || Network == "udp") {
    if (TargetHost.empty() || TargetPort == 0) {
      return base::Fail(base::Error("protocol: tcp/udp stream requires target_host and target_port"));
    }
  } else {
    // A missing network arrives here as the empty string and is refused too.
    return base::Fail(base::Errorf("protocol: unsupported network {}", base::Quote(Network)));
  }
  if (auto ok = validateText("target_host", TargetHost, kMaxTargetHost, false); !ok) return ok;
  if (auto ok = validateText("map_id", MapID, kMaxMapID, false); !ok) return ok;
  if (Metadata.size() > kMaxMetadataEntries) {
    return base::Fail(
        base::Errorf("protocol: metadata has {} entries, maximum is {}", Metadata.size(), kMaxMetadataEntries));
  }
  std::size_t total = 0;
  for (const auto& [k, v] : Metadata) {
    if (k.empty()) return base::Fail(base::Error("protocol: metadata key is empty"));
    if (auto ok = validateText("metadata key", k, kMaxMetadataKey, true); !ok) return ok;
    if (auto ok = validateText("metadata value", v, kMaxMetadataValue, false); !ok) return ok;
    // By now there are at most 16 entries of at most 64 + 256 bytes, so the sum cannot pass 5120.
    // The separate total limit is therefore the tighter one for a full map.
    total += k.size() + v.size();
  }
  if (total > kMaxMetadataBytes) {
    return base::Fail(base::Errorf("protocol: metadata uses {} bytes, maximum is {}", total, kMaxMetadataBytes));
  }
  return {};
}

// Empty strings, a zero port and an empty map are left out, so the decoder's defaults restore
// them. The key order written here is fixed and forms part of the output.
base::Result<base::Bytes> EncodeOpenMetadata(const OpenMetadata& m) {
  if (auto ok = m.Validate(); !ok) return base::Fail(ok.error());
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  w.BeginObject();
  w.Key("network").String(m.Network);
  if (!m.TargetHost.empty()) w.Key("target_host").String(m.TargetHost);
  if (m.TargetPort != 0) w.Key("target_port").Uint(m.TargetPort);
  if (!m.MapID.empty()) w.Key("map_id").String(m.MapID);
  if (!m.Metadata.empty()) {
    w.Key("metadata").BeginObject();
    for (const auto& [k, v] : m.Metadata) w.Key(k).String(v);  // std::map: ascending byte order
    w.EndObject();
  }
  w.EndObject();
  const std::string& text = w.str();
  if (text.size() > kMaxOpenMetadataBytes) {
    return base::Fail(base::WithDetail(ErrPayloadTooLarge, fmt::format("open metadata is {} bytes", text.size())));
  }
  return base::Bytes(text.begin(), text.end());
}

// The size is checked before parsing, which bounds the parser's input. Each known field is then
// taken out of a strict object, leftovers are refused, and Validate judges the values last; its
// errors are returned without the "decode open metadata" prefix.
base::Result<OpenMetadata> DecodeOpenMetadata(base::ByteView payload) {
  if (payload.empty() || payload.size() > kMaxOpenMetadataBytes) {
    return base::Fail(base::WithDetail(ErrInvalidPayload, fmt::format("open metadata is {} bytes", payload.size())));
  }
  auto decodeFailure = [](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "protocol: decode open metadata: {}", e));
  };
  auto doc = base::ParseJSON(base::AsText(payload));
  if (!doc) {
    const auto& e = doc.error();
    // A second whole value such as {} after the object gets a fixed message, while other trailing
    // text such as x also reports the parser's error. Both must be tested before the general
    // failure below.
    if (base::Is(e, base::ErrJSONTrailingValue)) {
      return base::Fail(base::Wrap(e, "protocol: trailing JSON value in open metadata"));
    }
    if (base::Is(e, base::ErrJSONTrailingData)) {
      return base::Fail(base::Wrapf(e, "protocol: trailing open metadata: {}", e));
    }
    return decodeFailure(e);
  }
  auto obj = base::StrictObject::From(*doc);
  if (!obj) return decodeFailure(obj.error());

  OpenMetadata m;
  auto network = obj->TakeString("network");
  if (!network) return decodeFailure(network.error());
  // The outer result tells whether the take failed, the inner optional whether there is a value.
  // Without one the member keeps its default, and Validate decides if that is acceptable.
  if (*network) m.Network = **network;
  auto host = obj->TakeString("target_host");
  if (!host) return decodeFailure(host.error());
  if (*host) m.TargetHost = **host;
  // The upper bound makes the cast below lossless: 70000 is refused here instead of wrapping to
  // 4464.
  auto port = obj->TakeUint("target_port", 65535, "uint16");
  if (!port) return decodeFailure(port.error());
  if (*port) m.TargetPort = static_cast<std::uint16_t>(**port);
  auto mapID = obj->TakeString("map_id");
  if (!mapID) return decodeFailure(mapID.error());
  if (*mapID) m.MapID = **mapID;
  auto meta = obj->TakeRaw("metadata");
  if (!meta) return decodeFailure(meta.error());
  // A null metadata counts as absent, and any other non-object is an error.
  if (*meta && !(*meta)->is_null()) {
    if (!(*meta)->is_object()) {
      return decodeFailure(
          base::Errorf("json: cannot unmarshal {} into field metadata of type map", base::JsonKind(**meta)));
    }
    for (const auto& [k, v] : (*meta)->items()) {
      if (!v.is_string()) {
        return decodeFailure(base::Errorf("json: cannot unmarshal {} into field metadata of type string",
                                          base::JsonKind(v)));
      }
      m.Metadata[k] = v.get<std::string>();
    }
  }
  // Must come after the last take, as a field not yet taken would be reported as unknown.
  if (auto ok = obj->Finish(); !ok) return decodeFailure(ok.error());
  if (auto ok = m.Validate(); !ok) return base::Fail(ok.error());
  return m;
}

base::Result<base::Bytes> EncodeCloseInfo(std::uint16_t code, std::string_view message) {
  if (auto ok = validateText("close message", message, kMaxCloseMessageBytes, false); !ok) {
    return base::Fail(ok.error());
  }
  // The vector starts with two real elements, not just reserved space, because StoreBE16 writes
  // into them. An empty message leaves exactly these two bytes.
  base::Bytes out(2);
  out.reserve(2 + message.size());
  base::StoreBE16(out.data(), code);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Accepts 2 to 1026 bytes. The lower bound has to be checked first, since reading the code and
// cutting off the text both need two bytes present.
base::Result<CloseInfo> DecodeCloseInfo(base::ByteView payload) {
  if (payload.size() < 2 || payload.size() > 2 + kMaxCloseMessageBytes) {
    return base::Fail(
        base::WithDetail(ErrInvalidPayload, fmt::format("invalid close payload length {}", payload.size())));
  }
  CloseInfo info;
  info.Code = base::LoadBE16(payload.data());
  info.Message = std::string(base::AsText(payload.subspan(2)));
  if (auto ok = validateText("close message", info.Message, kMaxCloseMessageBytes, false); !ok) {
    return base::Fail(ok.error());
  }
  return info;
}

}  // namespace korvane::protocol
