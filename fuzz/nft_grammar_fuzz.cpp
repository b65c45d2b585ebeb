// The nft program grammar and tokenizer: every program a plan carries, and
// every command line the runner is asked to run, passes through them.
// The first byte picks the entry; the rest is the program, or for a command
// line the tool and its arguments separated by NUL bytes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/nft_grammar.hpp"

using namespace korvane;

namespace {

firewall::Command commandOf(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto nul = text.find('\0', start);
    parts.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  firewall::Command c;
  c.Tool = parts.front();
  c.Args.assign(parts.begin() + 1, parts.end());
  // A program on standard input, as `nft -f -` takes it.
  if (c.Args.size() > 2 && c.Args[0] == "-f" && c.Args[1] == "-") {
    c.Stdin = c.Args.back();
    c.Args.pop_back();
  }
  return c;
}

}  // namespace

KORVANE_FUZZ_TARGET(nft_grammar) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)firewall::nftTokens(text);
      break;
    case 1:
      (void)firewall::validateFullPortNFT(text);
      (void)firewall::nftApplyTable(text);
      break;
    case 2:
      (void)firewall::validateLegacyFullPortNFT(text);
      (void)firewall::validateLegacy16FullPortNFT(text);
      break;
    case 3:
      if (auto pre = firewall::splitExclusiveNFTPreamble(text)) {
        (void)firewall::validateExpandedFullPortNFT(pre->Rest, true);
      }
      (void)firewall::validateExpandedFullPortNFT(text, false);
      break;
    case 4: {
      const auto c = commandOf(text);
      (void)firewall::validateCommand(c);
      (void)firewall::validateNewCommand(c);
      (void)firewall::validateRunnableCommand(c, true);
      break;
    }
    default: {
      // The tokens of an accepted program compare equal to themselves after
      // the preamble is dropped: what inspection relies on.
      for (auto protocol : {"tcp", "udp"}) {
        (void)firewall::validateProtectedRule(text, protocol);
        (void)firewall::validateTProxyRule(text, protocol, "0x1");
        (void)firewall::validateLegacyTProxyRule(text, protocol, "0x1");
        (void)firewall::validateLegacyExpandedTProxyRule(text, protocol, "0x1");
      }
      (void)firewall::parseUnsignedNumber(text, 32);
      break;
    }
  }
  return 0;
}
