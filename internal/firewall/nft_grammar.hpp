// The full-port nft program and the grammar every nft command of a plan is
// held to.
//
// A plan may hold exactly four nft commands: `nft list table inet T` (the
// absence check), `nft -c -f -` and `nft -f -` of a full-port program on
// standard input, and `nft delete table inet T`. A program is accepted only
// when it is, line for line, the program FullPortNFTProgram writes, with
// variation exactly where the builder varies: table name, packet mark, owner
// nonce, protected port sets and proxy ports.
//
// Older releases journaled other program forms; they are accepted only
// through the legacy switch (plans read back from legacy journals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::firewall {

// The largest nft program a new plan may carry. The live table is read back
// through a 64 KiB listing bound (inspection, and with it commit and
// rollback): a larger program would list larger and leave interception that
// could be neither verified nor undone. nft's listing of a program is not
// longer than the program itself, so this leaves room to spare.
inline constexpr std::size_t kMaxNFTProgramBytes = 61440;

// Opens the comment of the loop-guard rule; the owner nonce follows it.
inline constexpr std::string_view kOwnerMarker = "korvane:loop-guard-owner:";

// What the builder varies in the program.
struct FullPortNFTValues {
  std::string Table;   // "korvane_" + hex of the instance
  std::string Mark;    // "0x" + lower-case hex, no leading zeros
  std::string Nonce;   // 64 lower-case hex characters
  std::string TCPSet;  // "22, 443, 15001"
  std::string UDPSet;
  std::uint16_t TCPProxyPort = 0;
  std::uint16_t UDPProxyPort = 0;
};

// The 29-line full-port program (exclusive-create preamble + table body).
std::string nftScript(const FullPortNFTValues& values);

// Table-name forms.
bool isHexTableName(std::string_view name);       // ^korvane_(?:[0-9a-f]{2}){1,32}$
bool isReadableTableName(std::string_view name);  // ^korvane_[a-z0-9][a-z0-9_-]{0,31}$
// ^0x[0-9a-f]{1,8}$
bool isMarkText(std::string_view mark);

base::Result<void> validateNFTCommand(const Command& command);
base::Result<void> validateFullPortNFT(std::string_view program);

struct ExclusivePreamble {
  std::string_view Rest;  // the program after its first line
  std::string_view Table;
};
std::optional<ExclusivePreamble> splitExclusiveNFTPreamble(std::string_view program);

base::Result<void> validateExpandedFullPortNFT(std::string_view body, bool exclusive);
base::Result<void> validateLegacyFullPortNFT(std::string_view program);
base::Result<void> validateLegacy16FullPortNFT(std::string_view program);

bool validateProtectedRule(std::string_view line, std::string_view protocol);
bool validateTProxyRule(std::string_view line, std::string_view protocol, std::string_view mark);
bool validateLegacyExpandedTProxyRule(std::string_view line, std::string_view protocol, std::string_view mark);
bool validateLegacyTProxyRule(std::string_view line, std::string_view protocol, std::string_view mark);

// The table a program creates, if it names one in a recognised first line.
std::optional<std::string> nftApplyTable(std::string_view program);

// An unsigned number of at most `bits` bits: decimal, or with a base prefix
// ("0x", "0o", "0b", or a leading "0" for octal), as the tools print them.
std::optional<std::uint64_t> parseUnsignedNumber(std::string_view text, int bits);

// Splits a program, or nft's numeric listing of a table, into comparable
// tokens: white space dropped; quoted strings, "{", "}", ",", ";" and ":"
// as tokens of their own; the numeric forms nft lists ("-150" for mangle,
// "6" for tcp, zero-padded marks, ...) rewritten to the program's words; a
// one-element set "{ X }" folded to "X", as nft lists it; the
// exclusive-create preamble and a leading "create" dropped. Two texts that
// split alike install the same table. Fails on an unterminated string:
// "network nft program contains an unterminated string".
base::Result<std::vector<std::string>> nftTokens(std::string_view text);

}  // namespace korvane::firewall
