// The pairing exchange's frames: a 4-byte length header and a JSON body of
// the type the first input byte chooses.
#include <array>
#include <span>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/pairing/exchange_messages.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(exchange) {
  // One type byte and four header bytes are the minimum; exactly five bytes leave an empty body.
  if (size < 5) return 0;
  // The header's length is decoded but never compared with the body, so a mismatch does not keep
  // the input from the body decoder.
  std::array<std::uint8_t, 4> header{data[1], data[2], data[3], data[4]};
  (void)pairing::FrameBodyLength(header);
  const std::string_view body(reinterpret_cast<const char*>(data + 5), size - 5);
  // The remainder keeps all byte values useful: 6 gives 2 and decodes a PairProof, while 7 gives 3
  // and takes the default.
  switch (data[0] % 4) {
    case 0: {
      pairing::PairHello m;
      (void)pairing::DecodeFrameBody(body, pairing::kTypeHello, pairing::DecodeInto(m));
      break;
    }
    case 1: {
      pairing::PairChallenge m;
      (void)pairing::DecodeFrameBody(body, pairing::kTypeChallenge, pairing::DecodeInto(m));
      break;
    }
    case 2: {
      pairing::PairProof m;
      (void)pairing::DecodeFrameBody(body, pairing::kTypeProof, pairing::DecodeInto(m));
      break;
    }
    default: {
      pairing::ExchangeResult m;
      (void)pairing::DecodeFrameBody(body, pairing::kTypeResult, pairing::DecodeInto(m));
      break;
    }
  }
  return 0;
}
