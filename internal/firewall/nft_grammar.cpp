/*
 * Writes the nft program of a full-port plan and accepts stored programs only when they match that
 * text line by line, so a plan cannot carry other nft rules. nftScript and the validators share
 * the fixed lines and rule builders. The current two-line opening is first reduced to a one-line
 * header, after which one 28-line check serves both it and the older expanded forms; the oldest
 * 16-line form has its own check. A separate tokenizer brings different spellings of the same
 * rules to one token list, which exact comparison could not do.
 */
#include "internal/firewall/nft_grammar.hpp"

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/base/ip_address.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrNFTInputExpectation("network plan contains an unsupported nft input expectation");
const base::Error ErrNFTNotAtomic("network plan nft input is not an atomic check/apply command");
const base::Error ErrNFTExpectation("network plan contains an unsupported nft expectation");
const base::Error ErrNFTCommand("network plan contains an unsupported nft command");
const base::Error ErrNFTPreamble("network plan nft input requires the exact atomic exclusive-create preamble");
const base::Error ErrNFTNotLF("network plan nft input is not canonical LF text");
const base::Error ErrNFTNotGrammar("network plan nft input is not the bounded full-port grammar");
const base::Error ErrNFTTableNotOwned("network plan nft table is not Korvane-owned");
const base::Error ErrNFTUnexpectedRule("network plan nft input contains an unexpected rule");
const base::Error ErrNFTNonce("network plan nft ownership nonce is invalid");
const base::Error ErrNFTLoopGuard("network plan nft loop guard is invalid");
const base::Error ErrNFTMark("network plan nft mark is invalid");
const base::Error ErrNFTProtected("network plan nft protected-port rule is invalid");
const base::Error ErrNFTTProxy("network plan nft TPROXY rule is invalid");
const base::Error ErrLegacyNotLF("legacy network plan nft input is not canonical LF text");
const base::Error ErrLegacyNotGrammar("legacy network plan nft input is not the exact 0.1.x grammar");
const base::Error ErrLegacyTable("legacy network plan nft table is not Korvane-owned");
const base::Error ErrLegacyUnexpectedRule("legacy network plan nft input contains an unexpected rule");
const base::Error ErrLegacyLoopGuard("legacy network plan nft loop guard is invalid");
const base::Error ErrLegacyForwarding("legacy network plan nft forwarding rules are invalid");

// Both table name checks require this prefix, which keeps commands and programs away from tables
// that do not carry it.
constexpr std::string_view kTablePrefix = "korvane_";

// Program lines 3-4 and 6-23, then 28-29: the fixed text of the table body.
constexpr std::string_view kChainHeader = "  chain ingress {";
constexpr std::string_view kChainType = "    type filter hook prerouting priority mangle; policy accept;";
// nftScript writes these lines in this order and the validators compare them exactly, so changing
// a word makes programs stored earlier fail validation. The 16-line check picks some of them by
// index, so inserting or moving a line also changes what that form accepts.
constexpr std::array<std::string_view, 18> kProtectionLines = {
    "    ip daddr 0.0.0.0/8 return comment \"korvane:protect-this-network-v4\"",
    "    ip daddr 127.0.0.0/8 return comment \"korvane:protect-loopback\"",
    "    ip daddr 10.0.0.0/8 return comment \"korvane:protect-private-10\"",
    "    ip daddr 100.64.0.0/10 return comment \"korvane:protect-shared-cgnat\"",
    "    ip daddr 169.254.0.0/16 return comment \"korvane:protect-link-local-v4\"",
    "    ip daddr 172.16.0.0/12 return comment \"korvane:protect-private-172\"",
    "    ip daddr 192.0.0.0/24 return comment \"korvane:protect-iana-special-v4\"",
    "    ip daddr 192.0.2.0/24 return comment \"korvane:protect-documentation-1\"",
    "    ip daddr 192.168.0.0/16 return comment \"korvane:protect-private-192\"",
    "    ip daddr 198.18.0.0/15 return comment \"korvane:protect-benchmark-v4\"",
    "    ip daddr 198.51.100.0/24 return comment \"korvane:protect-documentation-2\"",
    "    ip daddr 203.0.113.0/24 return comment \"korvane:protect-documentation-3\"",
    "    ip daddr 224.0.0.0/4 return comment \"korvane:protect-multicast-v4\"",
    "    ip daddr 240.0.0.0/4 return comment \"korvane:protect-reserved-v4\"",
    "    ip6 daddr { ::1, fe80::/10 } return comment \"korvane:protect-local-v6\"",
    "    ip6 daddr ff00::/8 return comment \"korvane:protect-multicast-v6\"",
    "    meta nfproto ipv6 return comment \"korvane:ipv6-not-implemented\"",
    "    ct direction reply return comment \"korvane:protect-conntrack-reply\"",
};
constexpr std::string_view kChainClose = "  }";
constexpr std::string_view kTableClose = "}";

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Splits a text that ends in "\n" (checked by the caller) into its lines,
// without the final newline.
std::vector<std::string_view> splitLines(std::string_view text) {
  // Removing the final newline first keeps an empty last line out of the result: "a\nb\n" gives
  // "a" and "b". The returned views point into the caller's text, which must outlive them.
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// ^[1-9][0-9]{0,4}(, [1-9][0-9]{0,4})*$, each 1..65535, strictly ascending.
bool isProtectedPortList(std::string_view list) {
  // Starting at 0 and refusing anything not greater than the previous port rejects both disorder
  // and duplicates: "22, 80, 443" passes, while "80, 22" and "80, 80" fail. A missing space, as in
  // "80,443", leaves one item that is not a port, and a trailing ", " leaves an empty one.
  unsigned previous = 0;
  while (true) {
    auto sep = list.find(", ");
    std::string_view item = list.substr(0, sep);
    auto port = base::ParseCanonicalPort(item);
    if (!port || unsigned{*port} <= previous) return false;
    previous = *port;
    if (sep == std::string_view::npos) return true;
    list.remove_prefix(sep + 2);
  }
}

// Strips `prefix` and `suffix` from `line`; nullopt unless both are there.
std::optional<std::string_view> between(std::string_view line, std::string_view prefix, std::string_view suffix) {
  // The length test comes first so that prefix and suffix cannot overlap. With prefix "ab" and
  // suffix "bc", the line "abc" would match both, and the length 3 - 2 - 2 would wrap around. A
  // line that is exactly prefix plus suffix gives an empty view, which the caller must judge.
  if (line.size() < prefix.size() + suffix.size() || !startsWith(line, prefix) || !endsWith(line, suffix)) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

// Used for writing and for checking, so the two cannot drift apart. The mark is part of the
// prefix, which makes a rule that sets any other mark fail to match.
std::string tproxyPrefix(std::string_view protocol, std::string_view mark, std::string_view tproxy) {
  return fmt::format("    meta nfproto ipv4 fib daddr type local meta l4proto {} meta mark set {}{}", protocol, mark,
                     tproxy);
}

std::string tproxySuffix(std::string_view protocol) {
  return fmt::format(" accept comment \"korvane:full-port-{}\"", protocol);
}

bool isValidMark(std::string_view mark) { return isMarkText(mark) && mark != "0x0"; }

}  // namespace

bool isHexTableName(std::string_view name) {
  if (!startsWith(name, kTablePrefix)) return false;
  std::string_view hex = name.substr(kTablePrefix.size());
  // The name carries 1 to 32 whole bytes in hex, so the digit count must be even: "korvane_a1"
  // passes and "korvane_a1b" does not.
  if (hex.empty() || hex.size() > 64 || hex.size() % 2 != 0) return false;
  for (char c : hex) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

bool isReadableTableName(std::string_view name) {
  if (!startsWith(name, kTablePrefix)) return false;
  std::string_view rest = name.substr(kTablePrefix.size());
  if (rest.empty() || rest.size() > 32) return false;
  auto lowerOrDigit = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); };
  // The first character after the prefix must be a letter or digit; "_" and "-" are allowed from
  // the second on. "korvane_hub-main" passes, "korvane_-hub" does not.
  if (!lowerOrDigit(rest[0])) return false;
  for (char c : rest.substr(1)) {
    if (!lowerOrDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool isMarkText(std::string_view mark) {
  if (!startsWith(mark, "0x")) return false;
  std::string_view hex = mark.substr(2);
  // Eight hex digits are the most a 32-bit mark can hold. Leading zeros and "0x0" pass here;
  // callers that need more must check it themselves.
  if (hex.empty() || hex.size() > 8) return false;
  for (char c : hex) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

// Builds the 29-line program from values it does not check, so the caller must supply ones the
// validators accept. Rule order matters: marked packets return first, then protected addresses and
// ports, and only what remains reaches the two TPROXY rules. Those set the same mark that the
// first rule returns on, so a marked packet is not taken a second time.
std::string nftScript(const FullPortNFTValues& v) {
  std::string out;
  out.reserve(3072 + v.TCPSet.size() + v.UDPSet.size());
  auto line = [&](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  // "create table" fails when the table already exists, and nft applies a file as one transaction,
  // so nothing is added to a table that was there before. The next line reopens the new table to
  // fill it.
  line("create table inet " + v.Table);
  line("table inet " + v.Table + " {");
  line(kChainHeader);
  line(kChainType);
  // The nonce after the owner marker ties the table to one plan; validation wants 64 lower-case
  // hex digits there.
  line(fmt::format("    meta mark {} return comment \"{}{}\"", v.Mark, kOwnerMarker, v.Nonce));
  for (std::string_view fixed : kProtectionLines) line(fixed);
  // The doubled braces are fmt escapes for single ones: a set of "22, 443" is written as "tcp
  // dport { 22, 443 }".
  line(fmt::format("    tcp dport {{ {} }} return comment \"korvane:protected-tcp\"", v.TCPSet));
  line(fmt::format("    udp dport {{ {} }} return comment \"korvane:protected-udp\"", v.UDPSet));
  line(tproxyPrefix("tcp", v.Mark, " tproxy ip to :") + std::to_string(v.TCPProxyPort) + tproxySuffix("tcp"));
  line(tproxyPrefix("udp", v.Mark, " tproxy ip to :") + std::to_string(v.UDPProxyPort) + tproxySuffix("udp"));
  line(kChainClose);
  line(kTableClose);
  return out;
}

// Four command shapes pass. With input, the arguments must be a dry run ("-c -f -") or an apply
// ("-f -") and the program must be valid. Without input, the command must either list a table that
// is expected to be missing or delete one.
base::Result<void> validateNFTCommand(const Command& c) {
  if (!c.Stdin.empty()) {
    if (!c.Expectation.empty()) return base::Fail(ErrNFTInputExpectation);
    const bool check = c.Args == std::vector<std::string>{"-c", "-f", "-"};
    const bool apply = c.Args == std::vector<std::string>{"-f", "-"};
    if (!check && !apply) return base::Fail(ErrNFTNotAtomic);
    return validateFullPortNFT(c.Stdin);
  }
  // Only hex table names are allowed in commands; readable names are accepted solely inside older
  // programs.
  const bool tableCommand = c.Args.size() == 4 && c.Args[1] == "table" && c.Args[2] == "inet" &&
                            isHexTableName(c.Args[3]);
  // This one expectation is tested before the general refusal below it. A "list" with no
  // expectation falls through to the unsupported command, and a "delete" with "not_found" fails as
  // an unsupported expectation.
  if (c.Expectation == "not_found" && tableCommand && c.Args[0] == "list") return {};
  if (!c.Expectation.empty()) return base::Fail(ErrNFTExpectation);
  if (tableCommand && c.Args[0] == "delete") return {};
  return base::Fail(ErrNFTCommand);
}

std::optional<ExclusivePreamble> splitExclusiveNFTPreamble(std::string_view program) {
  auto nl = program.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // With an empty suffix, everything after the prefix must be the table name, so a trailing space
  // or carriage return fails the hex check.
  auto table = between(program.substr(0, nl), "create table inet ", "");
  if (!table || !isHexTableName(*table)) return std::nullopt;
  std::string_view rest = program.substr(nl + 1);
  auto nl2 = rest.find('\n');
  if (nl2 == std::string_view::npos) return std::nullopt;
  // The second line must open the very table the first one created; otherwise the rules would go
  // into a table that "create" had not proved to be new. The body after these two lines is not
  // looked at.
  if (rest.substr(0, nl2) != fmt::format("table inet {} {{", *table)) return std::nullopt;
  return ExclusivePreamble{rest, *table};
}

base::Result<void> validateFullPortNFT(std::string_view program) {
  auto preamble = splitExclusiveNFTPreamble(program);
  if (!preamble) return base::Fail(ErrNFTPreamble);
  // Rest starts at "table inet T {", so putting "create " before it gives the one-line header and
  // turns 29 lines into the 28 that the shared check expects.
  return validateExpandedFullPortNFT("create " + std::string(preamble->Rest), true);
}

// `exclusive` selects between two dialects of the same 28 lines. Exclusive text starts with
// "create", has a hex table name and carries an ownership nonce in its guard. The other starts
// with plain "table", may have a readable name, has a fixed guard comment and may use the older
// TPROXY wording. The errors are ordered from the text's outer form inward, and later steps rely
// on earlier ones.
base::Result<void> validateExpandedFullPortNFT(std::string_view text, bool exclusive) {
  // splitLines needs the final newline checked here.
  if (text.find('\r') != std::string_view::npos || !endsWith(text, "\n")) return base::Fail(ErrNFTNotLF);
  const std::vector<std::string_view> lines = splitLines(text);
  const std::string_view headerPrefix = exclusive ? "create table inet " : "table inet ";
  // The exact count must be settled before any line is read by index. Index 3 is the guard, 4 to
  // 21 the fixed rules, 22 and 23 the protected ports, 24 and 25 the TPROXY rules.
  if (lines.size() != 28) return base::Fail(ErrNFTNotGrammar);
  auto table = between(lines[0], headerPrefix, " {");
  if (!table) return base::Fail(ErrNFTNotGrammar);
  if (!(isHexTableName(*table) || (!exclusive && isReadableTableName(*table)))) {
    return base::Fail(ErrNFTTableNotOwned);
  }
  if (lines[1] != kChainHeader || lines[2] != kChainType || lines[26] != kChainClose || lines[27] != kTableClose) {
    return base::Fail(ErrNFTUnexpectedRule);
  }
  for (std::size_t i = 0; i < kProtectionLines.size(); ++i) {
    if (lines[4 + i] != kProtectionLines[i]) return base::Fail(ErrNFTUnexpectedRule);
  }

  const std::string_view guard = lines[3];
  std::string ending;
  if (exclusive) {
    // The first occurrence of the marker followed by 64 lower-case hex digits.
    std::optional<std::string_view> nonce;
    for (auto at = guard.find(kOwnerMarker); at != std::string_view::npos;
         at = guard.find(kOwnerMarker, at + 1)) {
      std::string_view digits = guard.substr(at + kOwnerMarker.size(), 64);
      // Near the end of the line substr returns fewer than 64 characters, so the length is tested
      // as well. If this marker does not fit, the search goes on one character later.
      if (digits.size() == 64 && isLowerHex64(digits)) {
        nonce = guard.substr(at, kOwnerMarker.size() + 64);
        break;
      }
    }
    if (!nonce) return base::Fail(ErrNFTNonce);
    ending = fmt::format(" return comment \"{}\"", *nonce);
  } else {
    ending = " return comment \"korvane:loop-guard\"";
  }
  // The nonce found above has to end the line in exactly this form, and what is left between
  // prefix and ending must be a plain mark, so no extra text fits into the guard.
  auto mark = between(guard, "    meta mark ", ending);
  if (!mark) return base::Fail(ErrNFTLoopGuard);
  if (!isValidMark(*mark)) return base::Fail(ErrNFTMark);
  if (!validateProtectedRule(lines[22], "tcp") || !validateProtectedRule(lines[23], "udp")) {
    return base::Fail(ErrNFTProtected);
  }
  // Both TPROXY rules must set the mark the guard returns on; with another mark the guard would
  // not recognise the packets they had marked.
  auto tproxyOK = [&](std::string_view line, std::string_view protocol) {
    return validateTProxyRule(line, protocol, *mark) ||
           (!exclusive && validateLegacyExpandedTProxyRule(line, protocol, *mark));
  };
  if (!tproxyOK(lines[24], "tcp") || !tproxyOK(lines[25], "udp")) return base::Fail(ErrNFTTProxy);
  return {};
}

base::Result<void> validateLegacyFullPortNFT(std::string_view program) {
  // Tries the expanded dialects first and drops their errors, so a program that fits no form is
  // reported with the 16-line check's error. The current two-line opening is not a legacy form:
  // its 29 lines match none of the three.
  if (validateExpandedFullPortNFT(program, true) || validateExpandedFullPortNFT(program, false)) return {};
  return validateLegacy16FullPortNFT(program);
}

base::Result<void> validateLegacy16FullPortNFT(std::string_view program) {
  if (program.find('\r') != std::string_view::npos || !endsWith(program, "\n")) return base::Fail(ErrLegacyNotLF);
  const std::vector<std::string_view> lines = splitLines(program);
  // As in the longer form, the count protects the indexing below: the guard is at index 3, fixed
  // rules at 4 to 9, protected ports at 10 and 11, TPROXY rules at 12 and 13.
  if (lines.size() != 16) return base::Fail(ErrLegacyNotGrammar);
  auto table = between(lines[0], "table inet ", " {");
  if (!table) return base::Fail(ErrLegacyNotGrammar);
  if (!isHexTableName(*table) && !isReadableTableName(*table)) return base::Fail(ErrLegacyTable);
  // Lines 5-10 of the 16-line form are program lines 7, 10, 18, 20, 21 and 22.
  const std::array<std::string_view, 6> fixed = {kProtectionLines[1],  kProtectionLines[4],  kProtectionLines[12],
                                                 kProtectionLines[14], kProtectionLines[15], kProtectionLines[16]};
  bool exact = lines[1] == kChainHeader && lines[2] == kChainType && lines[14] == kChainClose &&
               lines[15] == kTableClose;
  for (std::size_t i = 0; i < fixed.size(); ++i) exact = exact && lines[4 + i] == fixed[i];
  if (!exact) return base::Fail(ErrLegacyUnexpectedRule);
  auto mark = between(lines[3], "    meta mark ", " return comment \"korvane:loop-guard\"");
  if (!mark) return base::Fail(ErrLegacyLoopGuard);
  // The mark is validated first because the TPROXY checks build their expected text from it.
  if (!isValidMark(*mark) || !validateProtectedRule(lines[10], "tcp") || !validateProtectedRule(lines[11], "udp") ||
      !validateLegacyTProxyRule(lines[12], "tcp", *mark) || !validateLegacyTProxyRule(lines[13], "udp", *mark)) {
    return base::Fail(ErrLegacyForwarding);
  }
  return {};
}

bool validateProtectedRule(std::string_view line, std::string_view protocol) {
  // For tcp the prefix reads "    tcp dport { ", so a line protecting 22 and 443 leaves "22, 443"
  // for the list check.
  auto list = between(line, fmt::format("    {} dport {{ ", protocol),
                      fmt::format(" }} return comment \"korvane:protected-{}\"", protocol));
  return list && isProtectedPortList(*list);
}

bool validateTProxyRule(std::string_view line, std::string_view protocol, std::string_view mark) {
  auto port = between(line, tproxyPrefix(protocol, mark, " tproxy ip to :"), tproxySuffix(protocol));
  return port && base::IsCanonicalPort(*port);
}

bool validateLegacyExpandedTProxyRule(std::string_view line, std::string_view protocol, std::string_view mark) {
  std::string rewritten(line);
  constexpr std::string_view from = " tproxy to :";
  auto at = rewritten.find(from);
  // Only the first occurrence is rewritten, and a line already in the newer wording goes through
  // unchanged, so this accepts both spellings.
  if (at != std::string::npos) rewritten.replace(at, from.size(), " tproxy ip to :");
  return validateTProxyRule(rewritten, protocol, mark);
}

bool validateLegacyTProxyRule(std::string_view line, std::string_view protocol, std::string_view mark) {
  // This form differs from the later one in more than the port: it has no "fib daddr type local"
  // match and says "tproxy to".
  auto port = between(line, fmt::format("    meta nfproto ipv4 meta l4proto {} meta mark set {} tproxy to :", protocol, mark),
                      tproxySuffix(protocol));
  if (!port || port->empty()) return false;
  // The earliest release tolerated a sign and leading zeros here.
  std::string_view digits = *port;
  // One plus sign is dropped, so "+08080" reads as 8080, while a lone "+" leaves nothing and
  // fails.
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  unsigned long value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after every digit keeps the value from overflowing however long the text is: it is
    // at most 65535 before the next multiplication. Zero passes the loop and is refused at the
    // end.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// Names the table a program would create or fill, judged by its opening alone; the body is not
// validated. A two-line opening is recognised exactly, while the one-line forms are split on white
// space and so tolerate different spacing.
std::optional<std::string> nftApplyTable(std::string_view program) {
  if (auto preamble = splitExclusiveNFTPreamble(program)) return std::string(preamble->Table);
  std::string_view first = program.substr(0, program.find('\n'));
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < first.size()) {
    while (i < first.size() && isSpace(first[i])) ++i;
    std::size_t start = i;
    while (i < first.size() && !isSpace(first[i])) ++i;
    if (i > start) fields.push_back(first.substr(start, i - start));
  }
  // "create table inet T {" has five fields with the name at index 3 and needs a hex name. Without
  // "create" there are four, the name is at index 2, and a readable one is accepted too.
  if (fields.size() == 5 && fields[0] == "create" && fields[1] == "table" && fields[2] == "inet" &&
      fields[4] == "{" && isHexTableName(fields[3])) {
    return std::string(fields[3]);
  }
  if (fields.size() == 4 && fields[0] == "table" && fields[1] == "inet" && fields[3] == "{" &&
      (isHexTableName(fields[2]) || isReadableTableName(fields[2]))) {
    return std::string(fields[2]);
  }
  return std::nullopt;
}

namespace {

const base::Error ErrNFTUnterminated("network nft program contains an unterminated string");

bool isTokenSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isPunctuation(char c) { return c == '{' || c == '}' || c == ',' || c == ';' || c == ':'; }

// Rewrites a word to one agreed spelling, judged by the tokens already produced: last(1) is the
// one just before it, and a position before the start gives an empty view. Numbers become names
// only in a known context, so a 6 after "l4proto" turns into "tcp" while a 6 in a port list stays.
std::string normalizeWord(std::string word, const std::vector<std::string>& before) {
  auto last = [&](std::size_t back) -> std::string_view {
    return before.size() >= back ? std::string_view(before[before.size() - back]) : std::string_view();
  };
  if (word == "-150" && last(1) == "priority") return "mangle";
  // Leading zeros and upper-case digits disappear wherever such a number stands: "0x00000010"
  // becomes "0x10". A value that does not parse fully or exceeds 64 bits is kept as written.
  if (word.size() > 2 && word[0] == '0' && word[1] == 'x') {
    std::string_view rest = std::string_view(word).substr(2);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, 16);
    if (ec == std::errc() && end == rest.data() + rest.size()) word = fmt::format("0x{:x}", v);
  }
  // A decimal mark becomes hex, so "mark set 16" and "mark set 0x10" agree. In "meta mark set" the
  // word "set" also reaches this test; it is not a number and falls through unchanged.
  if ((last(2) == "meta" && last(1) == "mark") || (last(2) == "mark" && last(1) == "set")) {
    if (auto v = parseUnsignedNumber(word, 32)) return fmt::format("0x{:x}", *v);
  }
  if (last(2) == "meta" && last(1) == "l4proto") {
    if (word == "6") return "tcp";
    if (word == "17") return "udp";
  }
  if (last(2) == "meta" && last(1) == "nfproto") {
    if (word == "2") return "ipv4";
    if (word == "10") return "ipv6";
  }
  if (last(2) == "ct" && last(1) == "direction") {
    if (word == "0") return "original";
    if (word == "1") return "reply";
  }
  if (last(3) == "fib" && last(2) == "daddr" && last(1) == "type" && word == "2") return "local";
  return word;
}

}  // namespace

// An unsigned number of at most `bits` bits: decimal, or with a base prefix
// ("0x", "0o", "0b", or a leading "0" for octal).
std::optional<std::uint64_t> parseUnsignedNumber(std::string_view s, int bits) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal. "010" is octal 8, "0b101" is 5, and "08" fails because 8 is no octal
  // digit.
  if (s.size() > 1 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (s[1] == 'o' || s[1] == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (s[1] == 'b' || s[1] == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A bare prefix such as "0x" has no digits left and is refused.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Requiring the whole text to be consumed refuses trailing characters; signs are refused too, as
  // from_chars takes none for an unsigned type.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The width is tested first because shifting a 64-bit value by 64 is undefined. For 32 bits,
  // 4294967295 passes and 4294967296 does not.
  if (bits < 64 && v >> bits != 0) return std::nullopt;
  return v;
}

// Splits a program or a listing into strings, punctuation and normalized words, then removes
// differences that do not change the rules. It checks no grammar: the one error is a string
// without its closing quote. Empty text gives an empty list.
base::Result<std::vector<std::string>> nftTokens(std::string_view text) {
  // Dropping the first of the two opening lines leaves "table inet T {", the same start as a
  // program without the exclusive opening.
  if (auto preamble = splitExclusiveNFTPreamble(text)) text = preamble->Rest;
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isTokenSpace(c)) {
      ++i;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) return base::Fail(ErrNFTUnterminated);
      // A string is kept whole with its quotes and is not normalized, so spaces, braces or numbers
      // inside a comment stay as they are. A backslash skips the character after it, so an escaped
      // quote does not end the string.
      tokens.emplace_back(text.substr(i, j + 1 - i));
      i = j + 1;
    } else if (isPunctuation(c)) {
      tokens.emplace_back(1, c);
      ++i;
    } else {
      std::size_t j = i;
      while (j < text.size() && !isTokenSpace(text[j]) && !isPunctuation(text[j]) && text[j] != '"') ++j;
      // The tokens so far are passed as context, so words must be handled from left to right.
      // Colons are tokens of their own: ":15001" becomes ":" and "15001".
      tokens.push_back(normalizeWord(std::string(text.substr(i, j - i)), tokens));
      i = j;
    }
  }
  // This covers the one-line exclusive header, which the opening split above does not recognise.
  if (!tokens.empty() && tokens.front() == "create") tokens.erase(tokens.begin());
  // nft lists an anonymous set of one element as the bare element
  // ("udp dport { 15002 }" comes back as "udp dport 15002"): both mean the
  // same match. No table or chain block holds a single token, so only sets
  // fold.
  std::vector<std::string> folded;
  folded.reserve(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    // Folding needs exactly one token between the braces: "{ 15002 }" folds, while "{ 53, 15002 }"
    // has a comma at k + 2 and stays. The bound on k + 2 keeps the look-ahead inside the list, and
    // the brace tests leave nested or empty blocks alone.
    if (tokens[k] == "{" && k + 2 < tokens.size() && tokens[k + 2] == "}" && tokens[k + 1] != "{" &&
        tokens[k + 1] != "}") {
      folded.push_back(std::move(tokens[k + 1]));
      // Together with the loop's own step this passes the element and its closing brace, so a
      // moved-from token is not read again.
      k += 2;
    } else {
      folded.push_back(std::move(tokens[k]));
    }
  }
  return folded;
}

}  // namespace korvane::firewall
