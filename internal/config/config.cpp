/*
 * Turns TOML text into a checked Config or an error. Decode is the way in: it bounds the size,
 * then the key depth, then parses, binds the document to the schema and validates last, so each
 * step can rely on the ones before it. The schema is a tree of Field values whose setters hold
 * references into the Config being filled; bindTable walks the document and calls them. The
 * setters share one Binder, which keeps the first failure and the unknown keys while the walk goes
 * on.
 */
#include "internal/config/config.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/base/text.hpp"

namespace korvane::config {

const base::Error ErrInvalidConfig("invalid config");

base::Result<void> Duration::UnmarshalText(std::string_view text) {
  // The object is assigned only on success, so a failed call leaves the old value.
  auto d = base::ParseDuration(text);
  if (!d) return base::Fail(d.error());
  *this = Duration(*d);
  return {};
}

base::Result<std::string> Duration::MarshalText() const {
  // Zero and negative values have no text here, although the binder accepts an integer 0 for a
  // duration.
  if (count() <= 0) return base::Fail(base::Error("duration must be positive"));
  return base::FormatDuration(*this);
}

std::string ValidationError::Error() const {
  std::string out = "invalid config: ";
  for (std::size_t i = 0; i < Problems.size(); ++i) {
    if (i > 0) out += "; ";
    out += Problems[i];
  }
  return out;
}

std::string ForwardingConfig::EffectiveFullPortTargetHost() const {
  return FullPortTargetHost.empty() ? std::string("127.0.0.1") : FullPortTargetHost;
}

base::Result<void> Config::Validate() const {
  // Nothing from Check means a valid configuration. Otherwise its text becomes the message and
  // ErrInvalidConfig the cause.
  auto v = Check();
  if (!v) return {};
  return base::Fail(base::Wrap(ErrInvalidConfig, v->Error()));
}

namespace {

// No key of a valid configuration lies deeper than a few levels; the bound
// keeps a hostile document from exhausting the stack or memory, in the TOML
// parser or in the walk over unknown keys, long before its size limit.
constexpr int kMaxKeyDepth = 32;
// Unknown keys listed in one error; the rest are only counted.
constexpr std::size_t kMaxUnknownListed = 64;

// The deepest key of a TOML text, judged without parsing it: the segments
// of the current table header, plus those of a dotted key, plus the inline
// tables and arrays it stands in. Strings and comments are skipped. The
// first line where the bound is passed is returned.
std::optional<std::uint32_t> tooDeep(std::string_view text) {
  // A single pass that remembers only the open brackets, so it needs no recursion itself. Under
  // [a.b] the key c.d = 1 counts 2 for the header, 0 for brackets and 2 for itself, so 4. Whether
  // the text is valid TOML is not judged: stray brackets are let through for the parser to refuse.
  int header = 0;        // segments of the last [table] header
  int segments = 1;      // of the key being read
  bool inKey = true;     // reading a key (line start, or after { or , in an inline table)
  bool inHeader = false;
  std::vector<char> open;  // the brackets of values, innermost last
  std::uint32_t line = 1;
  auto over = [&] {
    // A new header replaces the last one, so the earlier header's segments are left out while one
    // is read. Exactly 32 passes; 33 does not.
    return (inHeader ? segments : header + static_cast<int>(open.size()) + segments) > kMaxKeyDepth;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Moves i to the last character of the string, as the loop's own ++i then steps past it. With
    // escapes on, a backslash takes the next character with it, so an escaped quote does not end
    // the string; single-quoted strings have no escapes. Without a closing quote, i ends at or
    // beyond the end of the text, which stops the outer loop.
    auto skipString = [&](std::string_view quote, bool escapes) {
      i += quote.size();
      while (i < text.size() && text.compare(i, quote.size(), quote) != 0) {
        if (text[i] == '\n') ++line;
        if (escapes && text[i] == '\\') ++i;
        ++i;
      }
      i += quote.size() - 1;
    };
    switch (c) {
      case '\n':
        ++line;
        // Inside an open bracket a line break does not begin a new key, as a list may run over
        // several lines.
        if (open.empty()) {
          inKey = true;
          segments = 1;
        }
        break;
      case '#':
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        break;
      case '"':
        // The triple quote is tried first; otherwise it would read as an empty string followed by
        // the start of another.
        skipString(text.compare(i, 3, "\"\"\"") == 0 ? "\"\"\"" : "\"", true);
        break;
      case '\'':
        skipString(text.compare(i, 3, "\'\'\'") == 0 ? "\'\'\'" : "\'", false);
        break;
      case '.':
        // Dots in values such as 1.5 are not counted, because inKey is off after the equals sign.
        if (inKey || inHeader) ++segments;
        break;
      case '=':
        // Depth is judged at the equals sign, when all segments of the key have been counted.
        if (inKey && over()) return line;
        inKey = false;
        segments = 1;
        break;
      case '[':
        // Only a bracket where a key could start, outside all values, opens a header; after an
        // equals sign it opens an array.
        if (inKey && open.empty()) {
          // A table header: [a.b] or [[a.b]].
          inHeader = true;
          inKey = false;
          segments = 1;
          if (i + 1 < text.size() && text[i + 1] == '[') ++i;
        } else {
          open.push_back('[');
        }
        break;
      case '{':
        open.push_back('{');
        inKey = true;
        segments = 1;
        break;
      case ',':
        if (!open.empty() && open.back() == '{') {
          inKey = true;
          segments = 1;
        }
        break;
      case ']':
      case '}':
        if (inHeader && c == ']') {
          if (over()) return line;
          // The header's length is the base for the keys below it until the next header.
          header = segments;
          inHeader = false;
          segments = 1;
          if (i + 1 < text.size() && text[i + 1] == ']') ++i;
        } else if (!open.empty()) {
          open.pop_back();
        }
        break;
      default:
        break;
    }
    // Brackets count on their own too: nested arrays without a single key inside would otherwise
    // never meet the test at the equals sign.
    if (static_cast<int>(open.size()) > kMaxKeyDepth) return line;
  }
  return std::nullopt;
}

// The schema binder. Every table of the document is walked in source order;
// each key is matched to a schema field exactly or, failing that, without
// regard to ASCII letter case. Keys that match nothing are collected with
// their position so that they can be reported in document order.

struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  auto operator<=>(const Position&) const = default;
};

Position positionOf(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// State shared by the setters of one Decode call. After a failure the walk goes on, but later
// failures are ignored.
struct Binder {
  std::optional<std::string> failure;  // the first decoding failure, in document order
  // The unknown keys that come first in the document, at most
  // kMaxUnknownListed of them (kept in bounded memory however many there are).
  std::vector<std::pair<Position, std::string>> unknown;
  bool unknownCut = false;

  void addUnknown(Position pos, std::string path) {
    unknown.emplace_back(pos, std::move(path));
    // Sorting happens only when 4 * 64 = 256 entries have gathered, and the first 64 by position
    // are kept. A dropped entry has 64 others ahead of it, so it could not get back among the
    // first 64 later on.
    if (unknown.size() < 4 * kMaxUnknownListed) return;
    std::stable_sort(unknown.begin(), unknown.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    unknown.resize(kMaxUnknownListed);
    unknownCut = true;
  }

  void fail(const toml::node& n, std::string_view path, std::string_view what) {
    if (failure) return;
    failure = fmt::format("line {}: {}: {}", n.source().begin.line, path, what);
  }
};

// A key as it appears in a dotted path: bare when it can be written bare, quoted otherwise.
std::string keyText(std::string_view k) {
  // A single key spelled a.b is quoted by this rule and cannot be mistaken for b inside a. The
  // empty key is quoted too.
  bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(k) : base::Quote(k);
}

std::string join(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? keyText(key) : fmt::format("{}.{}", prefix, keyText(key));
}

std::string_view typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

void mismatch(Binder& b, const toml::node& n, std::string_view path, std::string_view want) {
  b.fail(n, path, fmt::format("cannot decode TOML {} into {}", typeName(n), want));
}

// The entries of a table in the order they stand in the document.
std::vector<std::pair<const toml::key*, const toml::node*>> inSourceOrder(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  // toml++ iterates a table by key, so document order has to be restored from the positions of the
  // keys.
  for (const auto& [k, v] : t) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return positionOf(a.first->source()) < positionOf(b.first->source()); });
  return out;
}

// Every key path at and under an unknown key.
void collectUnknown(Binder& b, const toml::key& k, const toml::node& n, const std::string& path) {
  // The key itself is recorded before those below it. Tables in an array share its path without an
  // index, so an unknown [[x]] written twice with y in each gives x.y twice; Decode drops the
  // repeat.
  b.addUnknown(positionOf(k.source()), path);
  auto walkTable = [&](const toml::table& t) {
    for (const auto& [ck, cv] : inSourceOrder(t)) collectUnknown(b, *ck, *cv, join(path, ck->str()));
  };
  if (const auto* t = n.as_table()) {
    walkTable(*t);
  } else if (const auto* a = n.as_array()) {
    for (const auto& e : *a) {
      if (const auto* t = e.as_table()) walkTable(*t);
    }
  }
}

// One schema field: its key and how a node at a path is stored into it.
struct Field {
  std::string_view key;
  // path names the value in messages (with list indexes); keyPath is its dotted
  // key path as written in the document, for unknown keys below it.
  std::function<void(Binder&, const toml::node&, const std::string& path, const std::string& keyPath)> set;
};

// Fields missing from the document are not touched and keep what the record already held. A
// wrongly typed value is reported to the Binder by its setter, and the loop carries on with the
// next key.
void bindTable(Binder& b, const toml::node& n, const std::string& path, std::span<const Field> fields,
               const std::string& keyPath) {
  const auto* t = n.as_table();
  if (!t) return mismatch(b, n, path, "a table");
  for (const auto& [k, v] : inSourceOrder(*t)) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == k->str()) {
        match = &f;
        break;
      }
    }
    if (!match) {
      // Folding is tried only after every exact comparison has failed, so an exact match wins
      // whatever the order of the fields. If both Name and name occur, both reach the same field
      // and, for a plain value, the later one stays.
      for (const auto& f : fields) {
        if (base::EqualFoldASCII(f.key, k->str())) {
          match = &f;
          break;
        }
      }
    }
    if (!match) {
      collectUnknown(b, *k, *v, join(keyPath, k->str()));
      continue;
    }
    // Two paths grow side by side. For Name written in the second forwarding map, path becomes
    // forwarding.maps[1].name and keyPath forwarding.maps.Name.
    match->set(b, *v, path.empty() ? std::string(match->key) : fmt::format("{}.{}", path, match->key),
               join(keyPath, k->str()));
  }
}

// Field setters. `path` names the value in messages (with list indexes).

Field str(std::string_view key, std::string& out) {
  // The lambda keeps a reference to the target, so a Field must not outlive the record it was made
  // for; the setters below do the same. A mismatch leaves the target as it was.
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            if (const auto* v = n.as_string()) {
              out = v->get();
            } else {
              mismatch(b, n, path, "a string");
            }
          }};
}

Field integer(std::string_view key, std::int64_t& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            if (const auto* v = n.as_integer()) {
              out = v->get();
            } else {
              mismatch(b, n, path, "an integer");
            }
          }};
}

void setPort(Binder& b, const toml::node& n, const std::string& path, std::uint16_t& out) {
  const auto* v = n.as_integer();
  if (!v) return mismatch(b, n, path, "a port");
  // Checked while still 64 bits wide: after the cast 65536 would have become 0. Port 0 itself
  // passes here.
  if (v->get() < 0 || v->get() > 65535) {
    return b.fail(n, path, fmt::format("{} is out of range for a port (0..65535)", v->get()));
  }
  out = static_cast<std::uint16_t>(v->get());
}

Field port(std::string_view key, std::uint16_t& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) { setPort(b, n, path, out); }};
}

Field boolean(std::string_view key, bool& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            if (const auto* v = n.as_boolean()) {
              out = v->get();
            } else {
              mismatch(b, n, path, "a boolean");
            }
          }};
}

Field duration(std::string_view key, Duration& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            if (const auto* v = n.as_string()) {
              Duration d;
              if (auto r = d.UnmarshalText(v->get()); !r) return b.fail(n, path, r.error().Message());
              out = d;
            } else if (const auto* i = n.as_integer(); i && i->get() == 0) {
              // 0 means the same in every unit, while an integer such as 5 has no unit and is
              // refused below.
              out = Duration();
            } else {
              mismatch(b, n, path, "a duration (duration text in a string)");
            }
          }};
}

Field stringList(std::string_view key, std::vector<std::string>& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            const auto* a = n.as_array();
            if (!a) return mismatch(b, n, path, "a list of strings");
            // Collected aside and stored at the end, so a bad element leaves the target whole and
            // a good list replaces the old one instead of adding to it.
            std::vector<std::string> vals;
            for (std::size_t i = 0; i < a->size(); ++i) {
              const auto* s = (*a)[i].as_string();
              if (!s) return mismatch(b, (*a)[i], fmt::format("{}[{}]", path, i), "a string");
              vals.push_back(s->get());
            }
            out = std::move(vals);
          }};
}

Field portList(std::string_view key, std::vector<std::uint16_t>& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            const auto* a = n.as_array();
            if (!a) return mismatch(b, n, path, "a list of ports");
            std::vector<std::uint16_t> vals(a->size());
            for (std::size_t i = 0; i < a->size(); ++i) {
              setPort(b, (*a)[i], fmt::format("{}[{}]", path, i), vals[i]);
              // setPort reports through the Binder and returns nothing, so the failure is read
              // there. One from an earlier key also ends the loop, which loses nothing, as Decode
              // then rejects the document anyway.
              if (b.failure) return;
            }
            out = std::move(vals);
          }};
}

// The keys are free names here, kept exactly as written: no schema matching and no unknown keys.
Field boolMap(std::string_view key, std::map<std::string, bool>& out) {
  return {key, [&out](Binder& b, const toml::node& n, const std::string& path, const std::string&) {
            const auto* t = n.as_table();
            if (!t) return mismatch(b, n, path, "a table of booleans");
            std::map<std::string, bool> vals;
            for (const auto& [k, v] : inSourceOrder(*t)) {
              const auto* flag = v->as_boolean();
              if (!flag) return mismatch(b, *v, join(path, k->str()), "a boolean");
              vals[std::string(k->str())] = flag->get();
            }
            out = std::move(vals);
          }};
}

// A nested table: `fields(record)` gives the record's fields.
template <typename T, typename F>
Field table(std::string_view key, T& out, F fields) {
  return {key, [&out, fields](Binder& b, const toml::node& n, const std::string& path, const std::string& keyPath) {
            auto fs = fields(out);
            bindTable(b, n, path, fs, keyPath);
          }};
}

// A list of tables ([[a.b]] or an array of inline tables).
template <typename T, typename F>
Field tableList(std::string_view key, std::vector<T>& out, F fields) {
  return {key, [&out, fields](Binder& b, const toml::node& n, const std::string& path, const std::string& keyPath) {
            const auto* a = n.as_array();
            if (!a) return mismatch(b, n, path, "a list of tables");
            // Sized before binding and not grown afterwards, as the fields made from vals[i] refer
            // into its storage. The move into out happens when those fields are gone.
            std::vector<T> vals(a->size());
            for (std::size_t i = 0; i < a->size(); ++i) {
              auto fs = fields(vals[i]);
              bindTable(b, (*a)[i], fmt::format("{}[{}]", path, i), fs, keyPath);
            }
            out = std::move(vals);
          }};
}

// This function and those below list the keys of one table each; a key left out of its list is
// reported by Decode as unknown.
std::vector<Field> nodeFields(NodeConfig& c) {
  return {str("role", c.Role),           str("name", c.Name),
          str("state_dir", c.StateDir),  str("credentials_dir", c.CredentialsDir),
          str("node_key_file", c.NodeKeyFile), str("pair_id", c.PairID)};
}

std::vector<Field> endpointFields(Endpoint& c) {
  return {str("name", c.Name), str("address", c.Address), str("server_name", c.ServerName),
          integer("weight", c.Weight)};
}

std::vector<Field> tlsFields(TLSConfig& c) {
  return {str("certificate_file", c.CertificateFile), str("private_key_file", c.PrivateKeyFile),
          str("ca_file", c.CAFile), str("peer_key_hash", c.PeerKeyHash), str("min_version", c.MinVersion)};
}

std::vector<Field> reconnectFields(ReconnectConfig& c) {
  return {duration("initial_backoff", c.InitialBackoff), duration("max_backoff", c.MaxBackoff),
          integer("jitter_percent", c.JitterPercent), integer("max_attempts_per_minute", c.MaxAttemptsMin)};
}

std::vector<Field> transportFields(TransportConfig& c) {
  return {str("mode", c.Mode),
          str("profile", c.Profile),
          str("security_floor", c.SecurityFloor),
          str("primary", c.Primary),
          stringList("fallback", c.Fallback),
          tableList("endpoints", c.Endpoints, endpointFields),
          integer("session_pool", c.SessionPool),
          integer("max_streams", c.MaxStreams),
          integer("max_frame_bytes", c.MaxFrameBytes),
          integer("queue_bytes", c.QueueBytes),
          table("tls", c.TLS, tlsFields),
          table("reconnect", c.Reconnect, reconnectFields),
          boolMap("enabled_capabilities", c.EnabledCapabilities)};
}

std::vector<Field> mapFields(ForwardMap& c) {
  return {str("name", c.Name),         str("network", c.Network),     str("listen", c.Listen),
          str("target_host", c.TargetHost), port("target_port", c.TargetPort), str("proxy_protocol", c.ProxyProto)};
}

// Single ports are held to 0..65535 by their setters; ranges and CIDRs are taken as plain text, so
// their form is not judged in this step.
std::vector<Field> forwardingFields(ForwardingConfig& c) {
  return {str("mode", c.Mode),
          tableList("maps", c.Maps, mapFields),
          stringList("tcp_ranges", c.TCPRanges),
          stringList("udp_ranges", c.UDPRanges),
          portList("protected_tcp_ports", c.ProtectedTCPPorts),
          portList("protected_udp_ports", c.ProtectedUDPPorts),
          stringList("allowed_target_cidrs", c.AllowedTargetCIDRs),
          port("full_port_tcp_proxy", c.FullPortTCPProxy),
          port("full_port_udp_proxy", c.FullPortUDPProxy),
          str("full_port_target_host", c.FullPortTargetHost)};
}

// Integers are taken over as they are, negative ones included; limits are not applied while
// binding.
std::vector<Field> healthFields(HealthConfig& c) {
  return {duration("interval", c.Interval),
          integer("failure_threshold", c.FailureThreshold),
          integer("recovery_threshold", c.RecoveryThreshold),
          duration("hysteresis", c.Hysteresis),
          duration("minimum_hold", c.MinimumHold),
          integer("probe_rounds", c.ProbeRounds),
          integer("max_probe_bytes", c.MaxProbeBytes)};
}

std::vector<Field> networkFields(NetworkConfig& c) {
  return {boolean("auto_interface", c.AutoInterface), boolean("auto_route", c.AutoRoute),
          boolean("auto_mtu", c.AutoMTU),             integer("mtu_override", c.MTUOverride),
          str("mss_clamp", c.MSSClamp),              stringList("routed_subnets", c.RoutedSubnets)};
}

std::vector<Field> optimizerFields(OptimizerConfig& c) {
  return {str("profile", c.Profile),
          str("bbr", c.BBR),
          str("qdisc", c.QDisc),
          boolean("backup_before_apply", c.BackupBeforeApply),
          boolean("automatic_reboot", c.AutomaticReboot),
          boolean("replace_kernel", c.ReplaceKernel)};
}

std::vector<Field> observabilityFields(ObservabilityConfig& c) {
  return {str("log_level", c.LogLevel), boolean("json", c.JSON), str("prometheus_listen", c.PrometheusListen),
          str("support_bundle_dir", c.SupportBundleDir)};
}

// The root of the schema. Each table entry stores only the function that lists its fields and
// calls it when the key turns up, so nested lists are not built in advance.
std::vector<Field> configFields(Config& c) {
  return {integer("schema_version", c.SchemaVersion),
          table("node", c.Node, nodeFields),
          table("transport", c.Transport, transportFields),
          table("forwarding", c.Forwarding, forwardingFields),
          table("health", c.Health, healthFields),
          table("network", c.Network, networkFields),
          table("optimizer", c.Optimizer, optimizerFields),
          table("observability", c.Observability, observabilityFields)};
}

}  // namespace

base::Result<Config> Decode(std::string_view data) {
  if (data.size() > kMaxConfigBytes) return base::Fail(base::Errorf("config exceeds {} bytes", kMaxConfigBytes));

  // Has to come before toml::parse, whose nesting this bound limits.
  if (auto line = tooDeep(data)) {
    base::Error cause(fmt::format("line {}: keys nest deeper than {} levels", *line, kMaxKeyDepth));
    return base::Fail(base::Wrap(cause, "decode TOML: " + cause.Message()));
  }

  toml::table doc;
  try {
    doc = toml::parse(data);
  } catch (const toml::parse_error& e) {
    // parse_error is caught ahead of std::exception, from which it derives; the other way round
    // its line and column would be lost.
    base::Error cause(fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                                  e.description()));
    return base::Fail(base::Wrap(cause, "decode TOML: " + cause.Message()));
  } catch (const std::exception& e) {
    base::Error cause(e.what());
    return base::Fail(base::Wrap(cause, "decode TOML: " + cause.Message()));
  }

  Config cfg;
  Binder b;
  {
    // The fields refer to cfg, so they live in a scope of their own that ends before cfg is
    // returned.
    auto fields = configFields(cfg);
    bindTable(b, doc, "", fields, "");
  }
  // A decoding failure wins over unknown keys, and both over Validate, which thus sees only a
  // Config that was bound without complaint.
  if (b.failure) {
    base::Error cause(*b.failure);
    return base::Fail(base::Wrap(cause, "decode TOML: " + cause.Message()));
  }
  if (!b.unknown.empty()) {
    // Sorted once more, since entries added after the last trim are still in walk order, and that
    // differs from document order when a table is reopened further down.
    std::stable_sort(b.unknown.begin(), b.unknown.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string list;
    std::set<std::string> seen;
    std::size_t listed = 0;
    bool cut = b.unknownCut;
    for (const auto& [pos, path] : b.unknown) {
      if (!seen.insert(path).second) continue;
      // Reached only with a 65th distinct path, so exactly 64 are listed without the ending unless
      // entries were dropped earlier.
      if (listed == kMaxUnknownListed) {
        cut = true;
        break;
      }
      if (!list.empty()) list += ", ";
      list += path;
      ++listed;
    }
    if (cut) list += ", and more";
    return base::Fail(base::Error("unknown config keys: " + list));
  }
  if (auto r = cfg.Validate(); !r) return base::Fail(r.error());
  return cfg;
}

}  // namespace korvane::config
