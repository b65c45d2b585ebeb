// A stand-in for the six-four helper that the two servers run beside the
// programs, for tests only: it is never installed, opens no socket and sets
// up no tunnel. It writes what the operator carries from the helper into the
// phase commands (plan and pending-receipt files and their hashes, the
// request files in their one canonical form, and the edge's final receipt
// with a chosen outcome), using the project's own records and canonical
// writer, so its files cannot drift from what the phases accept.
//
// Usage (every file it writes is new and private, mode 0600):
//   hub-prepare   --dir D --config F --txid T --instance I --foreign-ipv4 A
//                 --ssh-port N --protected-tcp P,.. --protected-udp P,.. --expires-at S
//       D/iran-plan.json, D/iran-pending-receipt.json, D/prepare-request.json
//   edge-prepared --dir D --config F --prepare-claims F --prepared-at S
//       D/foreign-plan.json, D/foreign-pending-receipt.json, D/prepared-request.json
//   decision      --out F --decision commit|abort --reason-code C --decided-at S
//   final-receipt --out F --decision-claims F --decision-token F --plan F --outcome O
// Each prints one JSON object with the hashes of what it wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/receipt.hpp"

namespace {

using namespace korvane;

struct Failure {
  std::string text;
};

[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) fail("expected --option value pairs");
    out[key.substr(2)] = argv[i + 1];
  }
  return out;
}

const std::string& need(const std::map<std::string, std::string>& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.empty()) fail("missing --" + key);
  return it->second;
}

std::int64_t number(const std::string& text) {
  std::size_t used = 0;
  const long long v = std::stoll(text, &used);
  if (used != text.size()) fail("not a number: " + text);
  return v;
}

std::optional<std::vector<std::uint16_t>> ports(const std::string& text) {
  if (text.empty() || text == "none") return std::nullopt;
  std::vector<std::uint16_t> out;
  std::stringstream ss(text);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(static_cast<std::uint16_t>(number(part)));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new private file; an existing one is never touched.
void writeNew(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("create " + path + ": " + std::strerror(errno));
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) fail("write " + path);
}

template <typename T>
std::string canonical(const T& record) {
  auto bytes = sixfour::Canonical(record);
  if (!bytes) fail(bytes.error().Message());
  return *bytes;
}

template <typename T>
T decodeFile(const std::string& path) {
  T record;
  if (auto r = sixfour::DecodeCanonical(readFile(path), &record); !r) fail(path + ": " + r.error().Message());
  return record;
}

// The helper's own plan or pending receipt: what it would set up, in
// canonical JSON so that its hash is stable.
std::string helperRecord(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields) {
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  w.BeginObject();
  w.Key("v").Int(1);
  w.Key("kind").String(kind);
  for (const auto& [k, v] : fields) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

void printHashes(const std::vector<std::pair<std::string, std::string>>& hashes) {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  for (const auto& [k, v] : hashes) w.Key(k).String(v);
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
}

void hubPrepare(const std::map<std::string, std::string>& o) {
  const std::string dir = need(o, "dir");
  const std::string plan = helperRecord("iran_plan", {{"txid", need(o, "txid")}, {"instance", need(o, "instance")},
                                                      {"foreign_ipv4", need(o, "foreign-ipv4")}});
  const std::string pending = helperRecord("iran_pending_receipt", {{"plan_sha256", base::Sha256Hex(plan)}});
  sixfour::PrepareRequest r;
  r.V = 1;
  r.TXID = need(o, "txid");
  r.Instance = need(o, "instance");
  r.ForeignIPv4 = need(o, "foreign-ipv4");
  r.ProtectedTCP = ports(need(o, "protected-tcp"));
  r.ProtectedUDP = ports(need(o, "protected-udp"));
  r.SSHPort = static_cast<std::uint16_t>(number(need(o, "ssh-port")));
  r.IranConfigSHA256 = base::Sha256Hex(readFile(need(o, "config")));
  r.IranPlanSHA256 = base::Sha256Hex(plan);
  r.IranPendingReceiptSHA256 = base::Sha256Hex(pending);
  r.ExpiresAt = number(need(o, "expires-at"));
  writeNew(dir + "/iran-plan.json", plan);
  writeNew(dir + "/iran-pending-receipt.json", pending);
  writeNew(dir + "/prepare-request.json", canonical(r));
  printHashes({{"iran_plan_sha256", r.IranPlanSHA256}, {"iran_pending_receipt_sha256", r.IranPendingReceiptSHA256}});
}

void edgePrepared(const std::map<std::string, std::string>& o) {
  const std::string dir = need(o, "dir");
  const auto prepare = decodeFile<sixfour::PrepareClaims>(need(o, "prepare-claims"));
  const std::string plan = helperRecord("foreign_plan", {{"txid", prepare.TXID},
                                                         {"tunnel_spec_sha256", prepare.TunnelSpecSHA256},
                                                         {"iran_ipv4", prepare.Spec.IranIPv4}});
  const std::string pending = helperRecord("foreign_pending_receipt", {{"plan_sha256", base::Sha256Hex(plan)}});
  sixfour::PreparedYesRequest r;
  r.V = 1;
  r.ForeignConfigSHA256 = base::Sha256Hex(readFile(need(o, "config")));
  r.ForeignPlanSHA256 = base::Sha256Hex(plan);
  r.ForeignPendingReceiptSHA256 = base::Sha256Hex(pending);
  r.PreparedAt = number(need(o, "prepared-at"));
  writeNew(dir + "/foreign-plan.json", plan);
  writeNew(dir + "/foreign-pending-receipt.json", pending);
  writeNew(dir + "/prepared-request.json", canonical(r));
  printHashes({{"foreign_config_sha256", r.ForeignConfigSHA256},
               {"foreign_plan_sha256", r.ForeignPlanSHA256},
               {"foreign_pending_receipt_sha256", r.ForeignPendingReceiptSHA256}});
}

void decision(const std::map<std::string, std::string>& o) {
  sixfour::DecisionRequest r;
  r.V = 1;
  r.Decision = need(o, "decision");
  r.ReasonCode = need(o, "reason-code");
  r.DecidedAt = number(need(o, "decided-at"));
  const std::string bytes = canonical(r);
  writeNew(need(o, "out"), bytes);
  printHashes({{"request_sha256", base::Sha256Hex(bytes)}});
}

void finalReceipt(const std::map<std::string, std::string>& o) {
  const auto decided = decodeFile<sixfour::DecisionClaims>(need(o, "decision-claims"));
  sixfour::FinalReceipt r;
  r.CoordTXID = decided.TXID;
  r.DecisionTokenSHA256 = base::Sha256Hex(readFile(need(o, "decision-token")));
  r.Outcome = need(o, "outcome");
  r.PairBindingSHA256 = decided.PairBindingSHA256;
  r.PlanSHA256 = base::Sha256Hex(readFile(need(o, "plan")));
  r.PreparedYesTokenSHA256 = decided.PreparedYesTokenSHA256;
  r.SchemaVersion = 1;
  r.TunnelSpecSHA256 = decided.TunnelSpecSHA256;
  const std::string bytes = canonical(r) + "\n";
  writeNew(need(o, "out"), bytes);
  printHashes({{"final_receipt_sha256", base::Sha256Hex(bytes)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s hub-prepare|edge-prepared|decision|final-receipt --option value ...\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  try {
    const auto o = options(argc, argv);
    if (command == "hub-prepare") {
      hubPrepare(o);
    } else if (command == "edge-prepared") {
      edgePrepared(o);
    } else if (command == "decision") {
      decision(o);
    } else if (command == "final-receipt") {
      finalReceipt(o);
    } else {
      fail("unknown command " + command);
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "sixfour helper: %s\n", f.text.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sixfour helper: %s\n", e.what());
    return 1;
  }
  return 0;
}
