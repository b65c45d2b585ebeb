/*
 * Decides whether the resources a network plan would create are absent from the host, already
 * there exactly as planned, or in conflict, by comparing `ip` and `nft` listings with the plan's
 * own commands. Inspect validates the plan, derives one IPv4 rule and route identity from it,
 * checks the global rule space for foreign rules, then folds the state of each operation into one
 * answer. Operations are told apart by the shape of their single apply command. The describe
 * functions take fresh listings and turn a conflict into advice for the operator; they return an
 * empty string when they have nothing to say.
 */
#include "internal/firewall/inspect.hpp"

#include <charconv>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/nft_grammar.hpp"

namespace korvane::firewall {
namespace {

using Json = nlohmann::ordered_json;

const base::Error ErrIdentityIncomplete("network policy identity encountered an incomplete operation");
const base::Error ErrIdentityRuleValues("network policy identity contains invalid IPv4 rule values");
const base::Error ErrIdentityTables("network policy rule and route use different tables");
const base::Error ErrIdentityRules("network policy identity contains multiple or malformed IPv4 rules");
const base::Error ErrIdentityRoutes("network policy identity contains multiple or malformed IPv4 routes");
const base::Error ErrIdentityRouteTable("network policy identity contains an invalid IPv4 route table");
const base::Error ErrIdentityIncoherent("network plan does not contain one coherent IPv4 policy rule and route");
const base::Error ErrSnapshotBound("IPv4 policy rule snapshot is empty or exceeds its bound");
const base::Error ErrSnapshotMalformed("IPv4 policy rule snapshot is malformed");
const base::Error ErrSnapshotTrailing("IPv4 policy rule snapshot contains trailing data");
const base::Error ErrSnapshotTooMany("IPv4 policy rule snapshot contains too many entries");
const base::Error ErrRulePriority("IPv4 policy rule priority is invalid");
const base::Error ErrRuleTable("IPv4 policy rule table is invalid");
const base::Error ErrRuleLookup("IPv4 policy rule snapshot contains a non-numeric lookup field");
const base::Error ErrRuleMark("IPv4 policy rule mark is invalid");
const base::Error ErrRuleMask("IPv4 policy rule mask is invalid");
const base::Error ErrRuleMaskConflict("IPv4 policy rule mask is invalid or conflicts with its combined mark");
const base::Error ErrRuleMaskWithoutMark("IPv4 policy rule has a mask without a mark");
const base::Error ErrJSONTrailing("JSON inspection output contains trailing data");
const base::Error ErrJSONTooMany("JSON inspection output contains too many resources");
const base::Error ErrInspectOneApply("network inspection requires one exact apply command");
const base::Error ErrInspectUnsupported("network inspection encountered an unsupported owned operation");
const base::Error ErrRulePlanMark("network rule plan mark is invalid");
const base::Error ErrRulePlanTable("network rule plan table is invalid");
const base::Error ErrRoutePlanTable("network route plan table is invalid");
const base::Error ErrNFTTableIdentity("network nft program table identity is invalid");

// Bounds the listings decodeJSONObjectArray reads: 128 entries pass, 129 fail with ErrJSONTooMany.
constexpr std::size_t kMaxListedResources = 128;
// Applied to the raw text before parsing, so an oversized rule listing is refused without building
// a JSON tree from it.
constexpr std::size_t kMaxSnapshotBytes = 65536;
// Larger than kMaxListedResources because it bounds the whole rule space, not the entries of one
// priority or table.
constexpr std::size_t kMaxSnapshotEntries = 4096;

// A decimal within 32 bits (leading zeros allowed, no sign).
std::optional<std::uint32_t> decimal32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Checking that parsing reached the end rejects trailing characters: "12a" stops at the 'a' and
  // fails. "4294967296" fails through ec, as it is one past the 32-bit range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Folds zero into "no value", so a caller rejects unreadable and zero numbers with one test.
std::optional<std::uint32_t> nonZero(std::optional<std::uint32_t> v) {
  if (v && *v != 0) return v;
  return std::nullopt;
}

// The text form of a value: a string's text or a number's digits.
std::optional<std::string> textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // reading one above the int64 range as signed would print a wrong number. Floats, booleans, null
  // and containers have no text form here.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::nullopt;
}

// Works as an allow-list, so one unknown key is enough to fail. This keeps an entry with an extra
// selector, which the later checks would not look at, from passing as an exact match. An empty
// object passes.
bool keysWithin(const Json& entry, std::initializer_list<std::string_view> allowed) {
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    bool known = false;
    for (std::string_view key : allowed) known = known || it.key() == key;
    if (!known) return false;
  }
  return true;
}

// Returns a pointer into entry, valid only while entry lives unchanged, or nullptr when the key is
// missing. Callers use that to tell a missing field from one with a wrong value.
const Json* member(const Json& entry, std::string_view key) {
  auto it = entry.find(std::string(key));
  return it == entry.end() ? nullptr : &*it;
}

bool isString(const Json* v, std::string_view text) { return v && v->is_string() && v->get<std::string>() == text; }

// src "all"; dst "all" when present; srclen and dstlen 0 when present; action
// "to_tbl" when present; flags empty when present.
bool selectorsMatchAll(const Json& entry) {
  if (!isString(member(entry, "src"), "all")) return false;
  if (const Json* dst = member(entry, "dst"); dst && !isString(dst, "all")) return false;
  for (std::string_view key : {"srclen", "dstlen"}) {
    // An unreadable length makes jsonUint return nothing, which compares unequal to 0, so it is
    // rejected just as a real prefix length is.
    if (const Json* v = member(entry, key); v && jsonUint(*v) != std::uint64_t{0}) return false;
  }
  if (const Json* action = member(entry, "action"); action && !isString(action, "to_tbl")) return false;
  if (const Json* flags = member(entry, "flags"); flags && !jsonEmpty(*flags)) return false;
  return true;
}

// Limits the value to 32 bits but keeps the 64-bit type, so the result goes straight into
// PolicyRule's optional fields.
std::optional<std::uint64_t> uint32Value(const Json& v) {
  auto u = jsonUint(v);
  if (!u || *u > 0xffffffffULL) return std::nullopt;
  return u;
}

std::optional<std::uint64_t> uint32Text(std::string_view text) { return parseUnsignedNumber(text, 32); }

// Relies on inspectOperation having checked for nine arguments: the priority is at index 4, the
// mark at 6 and the table at 8. Only rules of that one priority are listed, and judgeRuleListing
// decides on them.
base::Result<ResourceState> inspectRule(const base::Context& ctx, const Command& apply) {
  std::string_view markText = apply.Args[6];
  // from_chars in base 16 does not accept a "0x" prefix, so it is cut off first: "0x1f" becomes
  // "1f" and is read as 31. A bare "0x" leaves nothing and fails below.
  if (markText.starts_with("0x")) markText.remove_prefix(2);
  std::uint32_t mark = 0;
  auto [end, ec] = std::from_chars(markText.data(), markText.data() + markText.size(), mark, 16);
  if (markText.empty() || ec != std::errc() || end != markText.data() + markText.size()) {
    return base::Fail(ErrRulePlanMark);
  }
  auto table = decimal32(apply.Args[8]);
  if (!table) return base::Fail(ErrRulePlanTable);
  auto priority = decimal32(apply.Args[4]);
  auto listed = trustedOutput(ctx, "ip", {"-j", "-N", "-4", "rule", "show", "priority", apply.Args[4]});
  if (listed.Err) return base::Fail(base::Wrapf(*listed.Err, "inspect IPv4 policy rule: {}", *listed.Err));
  auto entries = decodeJSONObjectArray(listed.Output);
  if (!entries) return base::Fail(base::Wrapf(entries.error(), "inspect IPv4 policy rule JSON: {}", entries.error()));
  // Without a numeric priority no entry can be compared with the plan, so whatever is listed
  // counts as a conflict and only an empty listing as absent.
  if (!priority) return entries->empty() ? ResourceAbsent : ResourceConflict;
  return judgeRuleListing(*entries, *priority, mark, *table);
}

// Expects the nine-argument form with the table at index 8. The whole table is listed, so a
// foreign route beside the planned one also shows up in the judgement.
base::Result<ResourceState> inspectRoute(const base::Context& ctx, const Command& apply) {
  auto table = decimal32(apply.Args[8]);
  if (!table) return base::Fail(ErrRoutePlanTable);
  auto listed = trustedOutput(ctx, "ip", {"-j", "-N", "-4", "route", "show", "table", apply.Args[8]});
  if (listed.Err) {
    // `ip` reports a table that does not exist as a failure rather than an empty list. That one
    // failure means the route is absent; any other stays an error, so that a broken listing is not
    // taken for a free table.
    if (listed.Output.find("FIB table does not exist") != std::string::npos) return ResourceAbsent;
    return base::Fail(base::Wrapf(*listed.Err, "inspect IPv4 policy route: {}", *listed.Err));
  }
  auto entries = decodeJSONObjectArray(listed.Output);
  if (!entries) return base::Fail(base::Wrapf(entries.error(), "inspect IPv4 policy route JSON: {}", entries.error()));
  return judgeRouteListing(*entries, *table);
}

// Compares the token sequence of the planned program with that of the table as nft lists it. The
// sequences must be equal as a whole, so a missing, extra or reordered statement is a conflict.
base::Result<ResourceState> inspectNFT(const base::Context& ctx, const Command& apply) {
  auto table = nftApplyTable(apply.Stdin);
  if (!table) return base::Fail(ErrNFTTableIdentity);
  auto listed = trustedOutput(ctx, "nft", {"-n", "list", "table", "inet", *table});
  if (listed.Err) {
    // A failure counts as absence only when the output says that this very table was not found;
    // other failures must not look like a free name.
    if (nftTableNotFoundOutput(listed.Output, "list", "inet", *table)) return ResourceAbsent;
    return base::Fail(base::Wrapf(*listed.Err, "inspect nftables table: {}", *listed.Err));
  }
  auto want = nftTokens(apply.Stdin);
  if (!want) return base::Fail(want.error());
  auto got = nftTokens(listed.Output);
  if (!got) return base::Fail(base::Wrapf(got.error(), "inspect nftables output: {}", got.error()));
  return *want == *got ? ResourceExact : ResourceConflict;
}

}  // namespace

// Reads a non-negative integer from a JSON number or from a string holding one. Negative numbers,
// floats, booleans, null and containers give nothing, so a comparison with an expected value
// simply fails.
std::optional<std::uint64_t> jsonUint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_string()) return parseUnsignedNumber(v.get<std::string>(), 64);
  return std::nullopt;
}

// Protocol 3 is "boot", which `ip` gives to rules and routes added without an explicit protocol.
// Both the name and the number are accepted, the latter as a string or a JSON number.
bool jsonProtocolBoot(const Json& v) {
  if (v.is_string()) return v.get<std::string>() == "boot" || v.get<std::string>() == "3";
  return v.is_number() && jsonUint(v) == std::uint64_t{3};
}

// Protocol 2 is "kernel", carried by the rules the kernel installs itself; it separates them from
// look-alikes added by hand.
bool jsonProtocolKernel(const Json& v) {
  if (v.is_string()) return v.get<std::string>() == "kernel" || v.get<std::string>() == "2";
  return v.is_number() && jsonUint(v) == std::uint64_t{2};
}

// Null, false, "", [] and {} count as empty. A number never does, not even 0.
bool jsonEmpty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_string()) return v.get<std::string>().empty();
  return false;
}

// Turns `ip -j` output into a list of objects. A JSON null gives an empty list, while one item
// that is not an object fails the whole listing, so callers never judge a partial one.
base::Result<std::vector<Json>> decodeJSONObjectArray(std::string_view output) {
  auto parsed = base::ParseJSON(output);
  if (!parsed) {
    // Both trailing-content errors of the parser are mapped to one error of this module; other
    // parse errors pass through unchanged.
    if (base::Is(parsed.error(), base::ErrJSONTrailingValue) || base::Is(parsed.error(), base::ErrJSONTrailingData)) {
      return base::Fail(ErrJSONTrailing);
    }
    return base::Fail(parsed.error());
  }
  std::vector<Json> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a list of objects", base::JsonKind(*parsed)));
  }
  if (parsed->size() > kMaxListedResources) return base::Fail(ErrJSONTooMany);
  for (auto& item : *parsed) {
    if (!item.is_object()) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into a list of objects", base::JsonKind(item)));
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Finds the one rule and the one route in the plan and returns the priority, mark and table they
// share. A second rule or route, or a table that differs between them, is an error, because the
// later checks compare the host with a single identity.
base::Result<PolicyIdentity> fullPortPolicyIdentityFromPlan(const Plan& plan) {
  std::optional<PolicyIdentity> rule;
  std::optional<std::uint32_t> routeTable;
  for (const Operation& op : plan.Operations) {
    // Checked before any filtering, so even an operation that is neither rule nor route must carry
    // exactly one apply command.
    if (op.Apply.size() != 1) return base::Fail(ErrIdentityIncomplete);
    const Command& a = op.Apply[0];
    // Commands of another shape, such as the nft program, are skipped here and not treated as
    // errors. The size test also makes the fixed indexes below valid.
    if (a.Tool != "ip" || a.Args.size() != 9 || a.Args[0] != "-4" || a.Args[2] != "add") continue;
    if (a.Args[1] == "rule") {
      if (rule || a.Args[3] != "priority" || a.Args[5] != "fwmark" || a.Args[7] != "lookup") {
        return base::Fail(ErrIdentityRules);
      }
      auto priority = nonZero(decimal32(a.Args[4]));
      auto mark = uint32Text(a.Args[6]);
      auto table = nonZero(decimal32(a.Args[8]));
      if (!priority || !mark || *mark == 0 || !table) return base::Fail(ErrIdentityRuleValues);
      // Rule and route may come in either order, so each branch compares its table with the
      // other's if that was already seen. A rule for table 100 and a route for table 101 fail
      // whichever comes first.
      if (routeTable && *routeTable != *table) return base::Fail(ErrIdentityTables);
      rule = PolicyIdentity{*priority, static_cast<std::uint32_t>(*mark), *table};
    } else if (a.Args[1] == "route") {
      if (routeTable || a.Args[3] != "local" || a.Args[4] != "0.0.0.0/0" || a.Args[5] != "dev" || a.Args[6] != "lo" ||
          a.Args[7] != "table") {
        return base::Fail(ErrIdentityRoutes);
      }
      auto table = nonZero(decimal32(a.Args[8]));
      if (!table) return base::Fail(ErrIdentityRouteTable);
      if (rule && rule->Table != *table) return base::Fail(ErrIdentityTables);
      routeTable = *table;
    }
  }
  if (!rule || !routeTable) return base::Fail(ErrIdentityIncoherent);
  return *rule;
}

// Normalises one listed rule so that different spellings of the mark and mask compare alike. A
// missing priority or table stays unset and a missing mark leaves HasMark false; a field that is
// present but unreadable is an error.
base::Result<PolicyRule> parsePolicyRule(const Json& entry) {
  PolicyRule rule;
  if (const Json* p = member(entry, "priority")) {
    rule.Priority = uint32Value(*p);
    if (!rule.Priority) return base::Fail(ErrRulePriority);
  }
  if (const Json* t = member(entry, "table")) {
    rule.Table = uint32Value(*t);
    if (!rule.Table) return base::Fail(ErrRuleTable);
  }
  // The table is read only from "table", so an entry that names its target under "lookup" is
  // refused rather than treated as having no table.
  if (member(entry, "lookup")) return base::Fail(ErrRuleLookup);
  const Json* fwmark = member(entry, "fwmark");
  const Json* fwmask = member(entry, "fwmask");
  if (!fwmark) {
    if (fwmask) return base::Fail(ErrRuleMaskWithoutMark);
    return rule;
  }
  std::optional<std::uint64_t> maskInMark;
  if (fwmark->is_number()) {
    // Going through the text form lets a numeric mark pass the same parser and 32-bit limit as a
    // string one. A negative or fractional number ends as ErrRuleMark.
    auto text = textForm(*fwmark);
    auto mark = text ? uint32Text(*text) : std::nullopt;
    if (!mark) return base::Fail(ErrRuleMark);
    rule.Mark = *mark;
  } else if (fwmark->is_string()) {
    const std::string text = fwmark->get<std::string>();
    auto slash = text.find('/');
    // Splits a combined mark: "0x1/0xff" gives mark part "0x1" and mask part "0xff". Without a
    // slash the position is npos and substr takes the whole text.
    std::string_view markPart = std::string_view(text).substr(0, slash);
    auto mark = uint32Text(markPart);
    if (markPart.empty() || !mark) return base::Fail(ErrRuleMark);
    if (slash != std::string::npos) {
      std::string_view maskPart = std::string_view(text).substr(slash + 1);
      // Only the first slash splits the text, so a second one would land in the mask part: "1/2/3"
      // is rejected as a bad mark.
      if (maskPart.find('/') != std::string_view::npos) return base::Fail(ErrRuleMark);
      maskInMark = uint32Text(maskPart);
      if (maskPart.empty() || !maskInMark) return base::Fail(ErrRuleMask);
    }
    rule.Mark = *mark;
  } else {
    return base::Fail(ErrRuleMark);
  }
  rule.HasMark = true;
  if (fwmask) {
    auto mask = uint32Value(*fwmask);
    // A mask may be given in fwmask, after the slash, or in both places, but then the two must
    // agree.
    if (!mask || (maskInMark && *maskInMark != *mask)) return base::Fail(ErrRuleMaskConflict);
    rule.Mask = *mask;
  } else if (maskInMark) {
    rule.Mask = *maskInMark;
  } else {
    // With no mask given, a non-zero mark is compared on all 32 bits, as the kernel does by
    // default: mark 7 gets mask 0xffffffff. Mark 0 gets mask 0.
    rule.Mask = rule.Mark != 0 ? 0xffffffffULL : 0;
  }
  return rule;
}

// True only if the entry is what the plan's rule command would create. The rule argument must be
// the parse of the same entry: numbers are taken from it, keys and selectors from the entry
// itself.
bool exactOwnedPolicyRule(const Json& entry, const PolicyRule& rule, std::uint32_t priority, std::uint32_t mark,
                          std::uint32_t table) {
  if (!keysWithin(entry, {"priority", "src", "srclen", "dst", "dstlen", "fwmark", "fwmask", "table", "protocol",
                          "action", "flags"})) {
    return false;
  }
  // An unset priority or table never equals a number, so entries lacking either fail here. The
  // full mask is required because a rule testing only some bits would also match other marks.
  if (rule.Priority != std::uint64_t{priority} || rule.Table != std::uint64_t{table} || !rule.HasMark ||
      rule.Mark != mark || rule.Mask != 0xffffffffULL) {
    return false;
  }
  if (!selectorsMatchAll(entry)) return false;
  if (const Json* protocol = member(entry, "protocol"); protocol && !jsonProtocolBoot(*protocol)) return false;
  return true;
}

// Recognises the three rules the kernel sets up by default: priority 0 to table 255 (local), 32766
// to 254 (main) and 32767 to 253 (default). The priority and table must match as a pair, so
// priority 32766 pointing to table 100 is foreign.
bool exactStandardPolicyRule(const Json& entry, const PolicyRule& rule) {
  if (!keysWithin(entry, {"priority", "src", "srclen", "dst", "dstlen", "table", "protocol", "action", "flags"})) {
    return false;
  }
  if (!rule.Priority || !rule.Table || rule.HasMark) return false;
  const std::pair<std::uint64_t, std::uint64_t> pt{*rule.Priority, *rule.Table};
  if (pt != std::pair<std::uint64_t, std::uint64_t>{0, 255} && pt != std::pair<std::uint64_t, std::uint64_t>{32766, 254} &&
      pt != std::pair<std::uint64_t, std::uint64_t>{32767, 253}) {
    return false;
  }
  if (!selectorsMatchAll(entry)) return false;
  if (const Json* protocol = member(entry, "protocol"); protocol && !jsonProtocolKernel(*protocol)) return false;
  return true;
}

namespace {

// A rule or route entry as `ip` would name it: each key followed by its value.
std::string describeListedEntry(const Json& entry) {
  // For example, {"priority":100,"src":"all","flags":[]} becomes "priority 100 src all". A null,
  // float or object value leaves only its key in the text.
  std::string words;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    // An empty list (no flags) says nothing.
    if (it.value().is_array() && it.value().empty()) continue;
    if (!words.empty()) words += ' ';
    words += it.key();
    if (auto text = textForm(it.value())) {
      words += ' ' + *text;
    } else if (it.value().is_array()) {
      for (const Json& v : it.value()) {
        if (auto item = textForm(v)) words += ' ' + *item;
      }
    } else if (it.value().is_boolean()) {
      words += it.value().get<bool>() ? " true" : " false";
    }
  }
  return words;
}

}  // namespace

// Returns the first rule that is neither the plan's own nor a kernel default, described as text,
// or an empty optional when there is none. A listing that cannot be read in full is an error,
// which callers must keep apart from "no conflict".
base::Result<std::optional<std::string>> foreignPolicyRule(std::string_view listing, const PolicyIdentity& id) {
  auto wrap = [](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "inspect global IPv4 policy rule space: {}", cause));
  };
  if (listing.empty() || listing.size() > kMaxSnapshotBytes) return wrap(ErrSnapshotBound);
  auto parsed = base::ParseJSON(listing);
  if (!parsed) {
    if (base::Is(parsed.error(), base::ErrJSONTrailingValue) || base::Is(parsed.error(), base::ErrJSONTrailingData)) {
      return wrap(ErrSnapshotTrailing);
    }
    return wrap(ErrSnapshotMalformed);
  }
  if (parsed->is_null()) return std::optional<std::string>{};
  if (!parsed->is_array()) return wrap(ErrSnapshotMalformed);
  // The shape of all entries is checked before any is judged, so a malformed entry late in the
  // list is not hidden by a foreign rule earlier in it.
  for (const Json& entry : *parsed) {
    if (!entry.is_object()) return wrap(ErrSnapshotMalformed);
  }
  if (parsed->size() > kMaxSnapshotEntries) return wrap(ErrSnapshotTooMany);
  bool ownSeen = false;
  for (const Json& entry : *parsed) {
    auto rule = parsePolicyRule(entry);
    if (!rule) return wrap(rule.error());
    // Only the first copy of the plan's rule is passed over. A second identical one falls through
    // to the standard check, fails there because it has a mark, and is reported as foreign.
    if (!ownSeen && exactOwnedPolicyRule(entry, *rule, id.Priority, id.Mark, id.Table)) {
      ownSeen = true;
      continue;
    }
    if (!exactStandardPolicyRule(entry, *rule)) return std::optional<std::string>(describeListedEntry(entry));
  }
  return std::optional<std::string>{};
}

base::Result<bool> policyRuleSnapshotConflicts(std::string_view listing, const PolicyIdentity& id) {
  auto foreign = foreignPolicyRule(listing, id);
  if (!foreign) return base::Fail(foreign.error());
  return foreign->has_value();
}

// Lists rules of all priorities, since inspectRule asks for a single priority and would not show a
// foreign rule at another one.
base::Result<bool> inspectPolicyRuleSnapshot(const base::Context& ctx, const PolicyIdentity& id) {
  auto listed = trustedOutput(ctx, "ip", {"-j", "-N", "-4", "rule", "show"});
  if (listed.Err) return base::Fail(base::Wrapf(*listed.Err, "inspect global IPv4 policy rule space: {}", *listed.Err));
  return policyRuleSnapshotConflicts(listed.Output, id);
}

// More than one rule at the priority is a conflict even if one of them is the plan's. An entry
// that cannot be parsed is a conflict too, whereas foreignPolicyRule reports it as an error.
ResourceState judgeRuleListing(const std::vector<Json>& entries, std::uint32_t priority, std::uint32_t mark,
                               std::uint32_t table) {
  if (entries.empty()) return ResourceAbsent;
  if (entries.size() != 1) return ResourceConflict;
  auto rule = parsePolicyRule(entries[0]);
  if (rule && exactOwnedPolicyRule(entries[0], *rule, priority, mark, table)) return ResourceExact;
  return ResourceConflict;
}

// Accepts exactly one route: the local default route on lo. Type, device, scope and destination
// must be present; table, protocol, flags and pref are checked only when listed.
ResourceState judgeRouteListing(const std::vector<Json>& entries, std::uint32_t table) {
  if (entries.empty()) return ResourceAbsent;
  if (entries.size() != 1) return ResourceConflict;
  const Json& route = entries[0];
  if (!keysWithin(route, {"type", "dst", "dev", "scope", "table", "protocol", "flags", "pref"})) return ResourceConflict;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* v = member(route, key);
    return v ? textForm(*v) : std::nullopt;
  };
  const auto type = text("type"), dev = text("dev"), scope = text("scope"), dst = text("dst");
  // A missing key gives an empty optional, which equals none of these texts and so fails. The `-N`
  // option makes `ip` print numbers for names, hence "2" beside "local" and "254" beside "host".
  if (!(type == "local" || type == "2") || dev != "lo" || !(scope == "host" || scope == "254") ||
      !(dst == "default" || dst == "0.0.0.0/0")) {
    return ResourceConflict;
  }
  if (const Json* t = member(route, "table"); t && jsonUint(*t) != std::uint64_t{table}) return ResourceConflict;
  if (const Json* p = member(route, "protocol"); p && !jsonProtocolBoot(*p)) return ResourceConflict;
  if (const Json* f = member(route, "flags"); f && !jsonEmpty(*f)) return ResourceConflict;
  if (member(route, "pref") && text("pref") != "medium") return ResourceConflict;
  return ResourceExact;
}

// Picks the check by the form of the apply command. The size test is what lets inspectRule and
// inspectRoute index the arguments without checking again. An unknown form is an error, not an
// absent resource.
base::Result<ResourceState> inspectOperation(const base::Context& ctx, const Operation& op) {
  if (op.Apply.size() != 1) return base::Fail(ErrInspectOneApply);
  const Command& a = op.Apply[0];
  if (a.Tool == "ip" && a.Args.size() == 9 && a.Args[1] == "rule" && a.Args[2] == "add") return inspectRule(ctx, a);
  if (a.Tool == "ip" && a.Args.size() == 9 && a.Args[1] == "route" && a.Args[2] == "add") return inspectRoute(ctx, a);
  if (a.Tool == "nft" && a.Args == std::vector<std::string>{"-f", "-"}) return inspectNFT(ctx, a);
  return base::Fail(ErrInspectUnsupported);
}

base::Result<ResourceState> ExecRunner::Inspect(const base::Context& ctx, const Plan& plan) {
  // Runs before any listing, so an invalid plan fails without a command being started.
  if (auto ok = validatePlan(plan, plan.CreatedAt, false, Grammar::Stored); !ok) return base::Fail(ok.error());
  auto identity = fullPortPolicyIdentityFromPlan(plan);
  if (!identity) return base::Fail(identity.error());
  auto conflict = inspectPolicyRuleSnapshot(ctx, *identity);
  if (!conflict) return base::Fail(conflict.error());
  // A foreign rule settles the answer, so the operations are not inspected at all.
  if (*conflict) return ResourceConflict;
  // A mixture ends as a conflict: if the rule is exact but the route absent, both flags are false.
  // They cannot both stay true, because the identity needs a rule and a route from separate
  // operations, so the loop runs at least twice.
  bool allExact = true, allAbsent = true;
  for (const Operation& op : plan.Operations) {
    auto state = inspectOperation(ctx, op);
    if (!state) return base::Fail(state.error());
    if (*state == ResourceConflict) return ResourceConflict;
    allExact = allExact && *state == ResourceExact;
    allAbsent = allAbsent && *state == ResourceAbsent;
  }
  if (allExact) return ResourceExact;
  if (allAbsent) return ResourceAbsent;
  return ResourceConflict;
}

// Succeeds only when everything in the plan is absent. ResourceExact fails as well, since
// resources already in place count as occupied before an apply.
base::Result<void> ExecRunner::Preflight(const base::Context& ctx, const Plan& plan) {
  auto state = Inspect(ctx, plan);
  if (!state) return base::Fail(state.error());
  if (*state == ResourceAbsent) return {};
  // Comes from a new listing and covers only the global rule space, so it may be empty when the
  // conflict lies in a route or an nft table; the message then ends after the state.
  const std::string detail = DescribeConflict(ctx, plan);
  return base::Fail(base::Errorf("network policy preflight found occupied or semantically overlapping resources (state {}){}",
                                 static_cast<int>(*state), detail.empty() ? "" : ": " + detail));
}

// Best effort: a bad plan, a failed listing or an unreadable one all give an empty string, so that
// describing a conflict never replaces the error being reported.
std::string ExecRunner::DescribeConflict(const base::Context& ctx, const Plan& plan) {
  auto identity = fullPortPolicyIdentityFromPlan(plan);
  if (!identity) return {};
  auto listed = trustedOutput(ctx, "ip", {"-j", "-N", "-4", "rule", "show"});
  if (listed.Err) return {};
  auto foreign = foreignPolicyRule(listed.Output, *identity);
  // Two cases end here: the listing could not be judged, or it was judged and holds no foreign
  // rule.
  if (!foreign || !*foreign) return {};
  return fmt::format("IPv4 policy rule {} is neither this plan's own nor a kernel rule", base::Quote(**foreign));
}

base::Result<ResourceState> ExecRunner::InspectOperation(const base::Context& ctx, const Operation& op) {
  return inspectOperation(ctx, op);
}

namespace {

constexpr std::size_t kNamedDifferences = 3;

// Up to kNamedDifferences texts, quoted and joined, and how many more there are.
std::string quoteSome(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < kNamedDifferences; ++i) {
    if (i > 0) out += ", ";
    out += base::Quote(texts[i]);
  }
  // Five texts, for example, give three quoted ones followed by " and 2 more".
  if (texts.size() > kNamedDifferences) out += fmt::format(" and {} more", texts.size() - kNamedDifferences);
  return out;
}

// One line of an nft program or listing: its tokens as the inspection
// compares them, its text, and the chain it lies in.
struct nftLine {
  std::vector<std::string> Tokens;
  std::string Text;
  std::string Chain;
};

// The lines that say something (a lone closing brace ends a block and
// says nothing a difference could be named by).
std::optional<std::vector<nftLine>> nftLines(std::string_view text) {
  // The preamble is dropped when there is one, so its statements are not compared with the
  // listing.
  if (auto preamble = splitExclusiveNFTPreamble(text)) text = preamble->Rest;
  std::vector<nftLine> lines;
  // Keeps the latest chain name across lines. Lines before the first chain have an empty name,
  // which describeNFTConflict replaces with a placeholder.
  std::string chain;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled: text becomes empty and the loop ends after
    // it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto tokens = nftTokens(line);
    // One line that cannot be tokenised discards the whole result, since a partial list would show
    // differences that do not exist.
    if (!tokens) return std::nullopt;
    if (tokens->empty() || *tokens == std::vector<std::string>{"}"}) continue;
    // Set before the line is stored, so a chain's opening line carries its own name; the advice on
    // deleting an extra chain depends on that.
    if ((*tokens)[0] == "chain" && tokens->size() > 1) chain = (*tokens)[1];
    lines.push_back({std::move(*tokens), std::string(base::TrimSpace(line)), chain});
  }
  return lines;
}

// Matches the plan's lines with the table's lines regardless of position and names what is left
// over on either side. inspectNFT compares in order, so a conflict can exist with nothing left
// over.
std::string describeNFTConflict(const base::Context& ctx, const Command& apply) {
  auto table = nftApplyTable(apply.Stdin);
  if (!table) return {};
  auto listed = trustedOutput(ctx, "nft", {"-n", "list", "table", "inet", *table});
  if (listed.Err) return {};
  auto want = nftLines(apply.Stdin);
  auto got = nftLines(listed.Output);
  if (!want || !got) return {};
  // Each listed line can serve as a partner only once. If the plan has a line twice and the table
  // once, the second is reported as missing.
  std::vector<bool> used(got->size(), false);
  std::vector<std::string> missing, extra;
  for (const nftLine& w : *want) {
    bool found = false;
    for (std::size_t i = 0; i < got->size() && !found; ++i) {
      if (!used[i] && (*got)[i].Tokens == w.Tokens) used[i] = found = true;
    }
    if (!found) missing.push_back(w.Text);
  }
  // Points into got, which is not changed afterwards. The first extra line decides which deletion
  // command is suggested.
  const nftLine* firstExtra = nullptr;
  for (std::size_t i = 0; i < got->size(); ++i) {
    if (used[i]) continue;
    extra.push_back((*got)[i].Text);
    if (firstExtra == nullptr) firstExtra = &(*got)[i];
  }
  const std::string name = "nft table inet " + *table;
  const std::string dropTable = fmt::format("delete the table by hand (nft delete table inet {})", *table);
  const std::string again = ", then run this command again";
  // When planned lines are missing, deleting extras would not complete the table, so the advice is
  // to drop it whole and run again.
  if (!missing.empty()) {
    return fmt::format("{} lacks the plan's {}{}: {}{}", name, quoteSome(missing),
                       extra.empty() ? "" : " and has " + quoteSome(extra) + ", which the plan did not make", dropTable,
                       again);
  }
  if (!extra.empty()) {
    std::string drop;
    // Tokens is never empty here because nftLines skips lines without tokens. The chain is flushed
    // before it is deleted because nft refuses to delete one that still holds rules.
    if (firstExtra->Tokens[0] == "chain") {
      drop = fmt::format("nft flush chain inet {} {}; nft delete chain inet {} {}", *table, firstExtra->Chain, *table,
                         firstExtra->Chain);
    } else {
      // nft deletes a rule by its handle, which the plain listing does not show, so the text names
      // the `-a` listing first.
      drop = fmt::format("nft -a list table inet {} shows each rule's handle; nft delete rule inet {} {} handle N",
                         *table, *table, firstExtra->Chain.empty() ? "CHAIN" : firstExtra->Chain);
    }
    return fmt::format("{} has {}, which the plan did not make: delete {} by hand ({}), or the whole table (nft "
                       "delete table inet {}){}",
                       name, quoteSome(extra), extra.size() == 1 ? "it" : "them", drop, *table, again);
  }
  // Both lists are empty here, so plan and table hold the same lines equally often and the message
  // speaks of their order.
  return fmt::format("{} holds the plan's lines in another order: {}{}", name, dropTable, again);
}

// The entries `ip -j -N -4 <what...>` lists, described, but the first that
// `own` takes for the plan's own object. Nothing when the listing fails.
std::vector<std::string> foreignListedEntries(const base::Context& ctx, std::vector<std::string> what,
                                              const std::function<bool(const Json&)>& own) {
  // The options go in front of the subcommand. The vector was taken by value, so the caller's list
  // stays as it was.
  what.insert(what.begin(), {"-j", "-N", "-4"});
  auto listed = trustedOutput(ctx, "ip", what);
  if (listed.Err) return {};
  auto entries = decodeJSONObjectArray(listed.Output);
  if (!entries) return {};
  std::vector<std::string> foreign;
  bool ownSeen = false;
  for (const Json& entry : *entries) {
    // Only the first entry recognised as the plan's own is left out; a duplicate of it is listed
    // as foreign, since it makes the inspection fail too.
    if (!ownSeen && own(entry)) {
      ownSeen = true;
      continue;
    }
    foreign.push_back(describeListedEntry(entry));
  }
  return foreign;
}

std::string describeRuleConflict(const base::Context& ctx, const Command& apply) {
  const std::string& priority = apply.Args[4];
  auto mark = uint32Text(apply.Args[6]);
  auto table = decimal32(apply.Args[8]);
  auto wanted = decimal32(priority);
  const auto foreign = foreignListedEntries(ctx, {"rule", "show", "priority", priority}, [&](const Json& entry) {
    auto rule = parsePolicyRule(entry);
    // If any planned value cannot be read, no entry counts as the plan's own and all listed rules
    // are described.
    return rule && mark && table && wanted &&
           exactOwnedPolicyRule(entry, *rule, *wanted, static_cast<std::uint32_t>(*mark), *table);
  });
  // Empty both when only the plan's rule is there and when the listing failed; neither gives
  // anything to name.
  if (foreign.empty()) return {};
  return fmt::format(
      "at priority {} the IPv4 policy rules hold {}, which the plan did not make (its own is {}): delete the rules "
      "of that priority by hand (ip -4 rule del priority {}, once for each rule ip -4 rule show priority {} lists), "
      "then run this command again",
      priority, quoteSome(foreign),
      base::Quote(fmt::format("priority {} fwmark {} lookup {}", priority, apply.Args[6], apply.Args[8])), priority,
      priority);
}

std::string describeRouteConflict(const base::Context& ctx, const Command& apply) {
  const std::string& table = apply.Args[8];
  auto number = decimal32(table);
  if (!number) return {};
  const auto foreign = foreignListedEntries(ctx, {"route", "show", "table", table}, [&](const Json& entry) {
    // Judging each route as a list of one reuses the inspection's own test, so the description
    // cannot disagree with it about which route is the plan's.
    return judgeRouteListing({entry}, *number) == ResourceExact;
  });
  if (foreign.empty()) return {};
  return fmt::format(
      "IPv4 route table {} holds {}, which the plan did not make (its own is {}): empty the table by hand (ip -4 "
      "route flush table {}), then run this command again",
      table, quoteSome(foreign), base::Quote("local default dev lo"), table);
}

}  // namespace

// Follows the same choice by command form as inspectOperation, with the same size test guarding
// the indexes, but an unsupported form gives an empty string instead of an error.
std::string describeOperationConflict(const base::Context& ctx, const Operation& op) {
  if (op.Apply.size() != 1) return {};
  const Command& a = op.Apply[0];
  if (a.Tool == "ip" && a.Args.size() == 9 && a.Args[1] == "rule" && a.Args[2] == "add") {
    return describeRuleConflict(ctx, a);
  }
  if (a.Tool == "ip" && a.Args.size() == 9 && a.Args[1] == "route" && a.Args[2] == "add") {
    return describeRouteConflict(ctx, a);
  }
  if (a.Tool == "nft" && a.Args == std::vector<std::string>{"-f", "-"}) return describeNFTConflict(ctx, a);
  return {};
}

std::string ExecRunner::DescribeOperationConflict(const base::Context& ctx, const Operation& op) {
  return describeOperationConflict(ctx, op);
}

}  // namespace korvane::firewall
