/*
 * Builds, validates, hashes, approves, encodes, decodes and prints network plans. NewPlan checks
 * its input and every operation first, then fills in identity and times, and computes the hash
 * last because it covers all other fields. DecodePlan checks only the JSON form, so a decoded plan
 * still has to go through validatePlan. The hash is taken over the text WritePlanJSON produces, so
 * any change to key order, omitted members or time format makes plans hashed earlier fail
 * validation. Approve validates again before tying an approval to a plan's ID and hash.
 */
#include "internal/firewall/plan.hpp"

#include <fmt/format.h>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/json_fields.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrPlanInstance("network plan instance is invalid");
const base::Error ErrPlanOperationCount("network plan operation count is invalid");
const base::Error ErrPlanValidity("network plan validity must be positive and at most one hour");
const base::Error ErrPlanOperationIncomplete("network plan operation is incomplete");
const base::Error ErrPlanIdentity("network plan identity is invalid");
const base::Error ErrPlanID("network plan ID is invalid");
const base::Error ErrPlanExpired("network plan expired");
const base::Error ErrPlanFarFuture(
    "network plan was created more than five minutes ahead of this host's clock; make the plan again on this host");
const base::Error ErrPlanHash("network plan hash does not match");
const base::Error ErrApprovalLifetime("approval lifetime exceeds plan lifetime");

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Plain ASCII ranges, so the answer does not depend on the locale as std::isalnum would.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Sets the counts other code can index by: exactly one apply and one rollback command. Zero checks
// pass here; a missing absence check is left to the ownership step of validateOperation.
base::Result<void> validateOperationShape(const Operation& op) {
  if (op.Description.empty() || op.Description.size() > 256 || op.Checks.size() > 8 || op.Apply.size() != 1 ||
      op.Rollback.size() != 1) {
    return base::Fail(ErrPlanOperationIncomplete);
  }
  return {};
}

// Shape, then every command (checks, apply, rollback), then ownership.
base::Result<void> validateOperation(const Operation& op, bool legacy, Grammar grammar) {
  if (auto ok = validateOperationShape(op); !ok) return ok;
  for (const auto* list : {&op.Checks, &op.Apply, &op.Rollback}) {
    for (const Command& c : *list) {
      if (auto ok = validatePlanCommand(c, legacy, grammar); !ok) return ok;
    }
  }
  return validateOperationOwnership(op);
}

void writeCommand(base::JsonWriter& w, const Command& c) {
  w.BeginObject();
  w.Key("tool").String(c.Tool);
  // Args are written even when empty, as [], while empty stdin and expectation are left out. All
  // of this is hashed text, so the difference has to stay.
  w.Key("args").BeginArray();
  for (const auto& a : c.Args) w.String(a);
  w.EndArray();
  if (!c.Stdin.empty()) w.Key("stdin").String(c.Stdin);
  if (!c.Expectation.empty()) w.Key("expectation").String(c.Expectation);
  w.EndObject();
}

void writeCommandList(base::JsonWriter& w, const std::vector<Command>& list) {
  // An empty list that is written at all is written as null, as the record's
  // nil slice would be.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& c : list) writeCommand(w, c);
  w.EndArray();
}

void writeOperation(base::JsonWriter& w, const Operation& op) {
  w.BeginObject();
  w.Key("description").String(op.Description);
  // Only checks are dropped when empty. Empty apply and rollback lists keep their keys and are
  // written as null.
  if (!op.Checks.empty()) {
    w.Key("checks");
    writeCommandList(w, op.Checks);
  }
  w.Key("apply");
  writeCommandList(w, op.Apply);
  w.Key("rollback");
  writeCommandList(w, op.Rollback);
  w.EndObject();
}

// A JSON array of the given element reader; null or absent is empty.
template <typename T, typename Fn>
base::Result<std::vector<T>> takeList(base::StrictObject& obj, std::string_view key, Fn&& readOne) {
  auto raw = obj.TakeRaw(key);
  if (!raw) return base::Fail(raw.error());
  std::vector<T> out;
  // Absent, null and [] all decode to the same empty vector, and the encoder has one form for it.
  // The hash therefore does not depend on how the input spelled an empty list.
  if (!*raw || (*raw)->is_null()) return out;
  if (!(*raw)->is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field {} of type array", base::JsonKind(**raw), key));
  }
  for (const auto& item : **raw) {
    auto one = readOne(item);
    if (!one) return base::Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

base::Result<Command> decodeCommand(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  Command c;
  if (auto ok = takeText(*obj, "tool", c.Tool); !ok) return base::Fail(ok.error());
  auto args = takeList<std::string>(*obj, "args", [](const nlohmann::ordered_json& item) -> base::Result<std::string> {
    // A null argument is read as an empty string and keeps its place, so the arguments after it do
    // not shift.
    if (item.is_null()) return std::string();
    if (!item.is_string()) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into field args of type string", base::JsonKind(item)));
    }
    return item.get<std::string>();
  });
  if (!args) return base::Fail(args.error());
  c.Args = std::move(*args);
  if (auto ok = takeText(*obj, "stdin", c.Stdin); !ok) return base::Fail(ok.error());
  if (auto ok = takeText(*obj, "expectation", c.Expectation); !ok) return base::Fail(ok.error());
  // Finish comes after every key has been taken, since it is what refuses the keys still unread.
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return c;
}

base::Result<Operation> decodeOperation(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  Operation op;
  if (auto ok = takeText(*obj, "description", op.Description); !ok) return base::Fail(ok.error());
  for (auto [key, list] : {std::pair{"checks", &op.Checks}, {"apply", &op.Apply}, {"rollback", &op.Rollback}}) {
    auto commands = takeList<Command>(*obj, key, decodeCommand);
    if (!commands) return base::Fail(commands.error());
    *list = std::move(*commands);
  }
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return op;
}

// Args are joined by single spaces without quoting, so the result is text to read, not a faithful
// shell line. Diff asks for the expectation only on checks; one set on an apply or rollback
// command is not shown.
void appendCommandLine(std::string& out, std::string_view lead, const Command& c, bool withExpectation) {
  out += lead;
  out += c.Tool;
  for (const auto& a : c.Args) {
    out += ' ';
    out += a;
  }
  if (!c.Stdin.empty()) out += " <<'KORVANE_PLAN_INPUT'";
  if (withExpectation && !c.Expectation.empty()) out += " [expect " + c.Expectation + "]";
  out += '\n';
  out += formatPlanInput(c.Stdin);
}

}  // namespace

bool isInstanceName(std::string_view s) {
  // The empty test must come first, as s[0] is read in the same condition. The first character
  // must be a letter or digit, so "_hub" and "-hub" are refused while "hub-a" passes; 32
  // characters are allowed and 33 are not.
  if (s.empty() || s.size() > 32 || !isAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // Upper-case digits are refused, so a given hash has only one accepted spelling and can be
    // compared as text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string FormatTime(Time t) {
  // Time{} is the clock's own epoch, 1970-01-01, so without this case "no time" would be written
  // as a real date.
  if (t == Time{}) return std::string(kZeroTimeText);
  return base::FormatRFC3339Nano(std::chrono::system_clock::time_point(t.time_since_epoch()));
}

base::Result<Time> ParseTime(std::string_view text) {
  // The zero text must be matched before the general parser, because year 1 lies outside the range
  // accepted below.
  if (text == kZeroTimeText) return Time{};
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  const Time parsed(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()));
  // Far from the 64-bit nanosecond limits, so that the checks' arithmetic in
  // hours and minutes cannot overflow.
  using namespace std::chrono;
  // Both limits are themselves accepted: midnight on 1 January 1800 and on 1 January 2200.
  if (parsed < Time(sys_days(year{1800} / 1 / 1)) || parsed > Time(sys_days(year{2200} / 1 / 1))) {
    return base::Fail(base::Errorf("parsing time {}: time out of range", base::Quote(text)));
  }
  return parsed;
}

// The order of the keys is part of what planHash hashes, so members cannot be moved, renamed or
// added without changing the hash of every plan.
void WritePlanJSON(base::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  w.Key("schema_version").Int(p.SchemaVersion);
  w.Key("id").String(p.ID);
  w.Key("instance").String(p.Instance);
  w.Key("owner_tag").String(p.OwnerTag);
  w.Key("config_hash").String(p.ConfigHash);
  w.Key("created_at").String(FormatTime(p.CreatedAt));
  w.Key("expires_at").String(FormatTime(p.ExpiresAt));
  w.Key("operations");
  if (p.Operations.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& op : p.Operations) writeOperation(w, op);
    w.EndArray();
  }
  w.Key("hash").String(p.Hash);
  w.EndObject();
}

std::string EncodePlanJSON(const Plan& plan, bool escapeHTML) {
  base::JsonWriter w(escapeHTML ? base::JsonWriter::Mode::Canonical : base::JsonWriter::Mode::Compact);
  WritePlanJSON(w, plan);
  return w.Take();
}

base::Result<Plan> DecodePlan(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  Plan p;
  if (auto ok = takeInt(*obj, "schema_version", p.SchemaVersion); !ok) return base::Fail(ok.error());
  for (auto [key, field] : {std::pair{"id", &p.ID}, {"instance", &p.Instance}, {"owner_tag", &p.OwnerTag},
                            {"config_hash", &p.ConfigHash}}) {
    if (auto ok = takeText(*obj, key, *field); !ok) return base::Fail(ok.error());
  }
  for (auto [key, field] : {std::pair{"created_at", &p.CreatedAt}, {"expires_at", &p.ExpiresAt}}) {
    if (auto ok = takeTime(*obj, key, *field); !ok) return base::Fail(ok.error());
  }
  auto ops = takeList<Operation>(*obj, "operations", decodeOperation);
  if (!ops) return base::Fail(ops.error());
  p.Operations = std::move(*ops);
  if (auto ok = takeText(*obj, "hash", p.Hash); !ok) return base::Fail(ok.error());
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return p;
}

std::string planHash(const Plan& plan) {
  Plan copy = plan;
  // A hash cannot cover itself, so it is blanked in a copy. The "hash" key is still written, with
  // an empty value, and the escaped form is used; both must stay the same wherever a hash is made
  // or compared.
  copy.Hash.clear();
  return base::Sha256Hex(EncodePlanJSON(copy, true));
}

base::Result<Plan> NewPlan(std::string_view instance, std::string_view configHash, std::vector<Operation> operations,
                           std::chrono::nanoseconds validity, Time now) {
  // Every check on the caller's input comes before the random ID is drawn, and the first failure
  // is returned with no plan built.
  if (!isInstanceName(instance) || !isLowerHex64(configHash)) return base::Fail(ErrPlanInstance);
  if (operations.empty() || operations.size() > kMaxPlanOperations) return base::Fail(ErrPlanOperationCount);
  if (validity <= std::chrono::nanoseconds::zero() || validity > kMaxPlanValidity) return base::Fail(ErrPlanValidity);
  for (const Operation& op : operations) {
    // An operation is held to the new-plan grammar with no legacy forms, the same settings
    // Validate uses later.
    if (auto ok = validateOperation(op, false, Grammar::New); !ok) return base::Fail(ok.error());
  }
  auto id = base::RandomBytes(16);
  if (!id) return base::Fail(id.error());
  Plan p;
  p.SchemaVersion = 1;
  // 16 random bytes make 32 hex characters, the length validatePlan demands.
  p.ID = base::EncodeHex(*id);
  p.Instance = std::string(instance);
  p.OwnerTag = "korvane:" + p.Instance;
  p.ConfigHash = std::string(configHash);
  p.CreatedAt = now;
  p.ExpiresAt = now + validity;
  p.Operations = std::move(operations);
  // This must stay the last assignment: a field set after it would not match the hash, and
  // validatePlan would refuse the plan.
  p.Hash = planHash(p);
  return p;
}

// The checks run from cheap to costly, identity, time window, operations and then hash, and the
// first failure is returned. A plan with several faults therefore reports the earliest one, and a
// hash mismatch shows only when all else holds.
base::Result<void> validatePlan(const Plan& p, Time now, bool legacy, Grammar grammar) {
  if (p.SchemaVersion != 1 || !isInstanceName(p.Instance) || p.OwnerTag != "korvane:" + p.Instance ||
      !isLowerHex64(p.ConfigHash) || p.ID.size() != 32) {
    return base::Fail(ErrPlanIdentity);
  }
  // The length is already known to be 32, so this only tests the characters. Upper-case digits
  // pass here, unlike in ConfigHash.
  if (!base::DecodeHex(p.ID)) return base::Fail(ErrPlanID);
  using std::chrono::minutes;
  // The expiry instant itself is still valid. A plan made at 12:00 that expires at 12:15 is
  // accepted at 12:15 and refused one nanosecond later. A zero creation time, an expiry not after
  // creation and a span above kMaxPlanValidity give the same error.
  if (p.CreatedAt == Time{} || p.ExpiresAt <= p.CreatedAt || p.ExpiresAt - p.CreatedAt > kMaxPlanValidity ||
      now > p.ExpiresAt) {
    return base::Fail(ErrPlanExpired);
  }
  // Five minutes of clock difference are tolerated: a plan created at 12:00 is accepted from 11:55
  // on.
  if (now < p.CreatedAt - minutes(5)) return base::Fail(ErrPlanFarFuture);
  if (p.Operations.empty() || p.Operations.size() > kMaxPlanOperations) return base::Fail(ErrPlanOperationCount);
  for (const Operation& op : p.Operations) {
    if (auto ok = validateOperation(op, legacy, grammar); !ok) return ok;
  }
  if (legacy) {
    if (auto ok = validateLegacyPlanTableIdentity(p); !ok) return ok;
  }
  if (planHash(p) != p.Hash) return base::Fail(ErrPlanHash);
  return {};
}

base::Result<void> Validate(const Plan& plan, Time now) { return validatePlan(plan, now, false, Grammar::New); }

base::Result<PlanApproval> Approve(const Plan& plan, Time now, std::chrono::nanoseconds lifetime) {
  if (auto ok = validatePlan(plan, now, false, Grammar::New); !ok) return base::Fail(ok.error());
  // The plan's end is the limit, not its length. With a plan expiring at 12:15 and now at 12:10, a
  // lifetime of five minutes passes and one nanosecond more is refused.
  if (lifetime <= std::chrono::nanoseconds::zero() || now + lifetime > plan.ExpiresAt) {
    return base::Fail(ErrApprovalLifetime);
  }
  return PlanApproval{plan.ID, plan.Hash, now + lifetime};
}

std::string formatPlanInput(std::string_view input) {
  if (input.empty()) return {};
  // Only one final newline is dropped, so that it does not show as an extra blank line. "a\nb\n"
  // gives two marked lines, while "\n" alone still gives one marked blank line, which tells it
  // from no input at all.
  if (input.back() == '\n') input.remove_suffix(1);
  std::string out;
  while (true) {
    auto nl = input.find('\n');
    out += "      | ";
    out += input.substr(0, nl);
    out += '\n';
    // The last line has no newline after it and must leave the loop here, as npos + 1 would wrap
    // to 0 and remove nothing.
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  out += "      KORVANE_PLAN_INPUT\n";
  return out;
}

std::string Plan::Diff() const {
  std::string out;
  for (std::size_t i = 0; i < Operations.size(); ++i) {
    const Operation& op = Operations[i];
    // Operations are numbered from 1 for the reader, while the index starts at 0.
    out += fmt::format("{}. {}\n", i + 1, op.Description);
    for (const auto& c : op.Checks) appendCommandLine(out, "   ? ", c, true);
    for (const auto& c : op.Apply) appendCommandLine(out, "   + ", c, false);
    for (const auto& c : op.Rollback) appendCommandLine(out, "   rollback: ", c, false);
  }
  // The stored hash is printed as it stands and is not recomputed, so Diff by itself does not show
  // that the plan matches it.
  out += "Plan hash: " + Hash + "\n";
  return out;
}

}  // namespace korvane::firewall
