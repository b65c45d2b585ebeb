#include "internal/app/common/doctor.hpp"

#include <fmt/format.h>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/catalog.hpp"
#include "internal/app/common/commands.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/identity/identity.hpp"

namespace korvane::app::common {

void DoctorReport::Add(std::string name, bool ok, std::string detail) {
  if (!ok) Healthy = false;
  Checks.push_back(DoctorCheck{std::move(name), std::string(ok ? kCheckOK : kCheckFail), std::move(detail)});
}

void DoctorReport::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("schema_version").Int(SchemaVersion);
  w.Key("role").String(Role);
  w.Key("healthy").Bool(Healthy);
  w.Key("checks").BeginArray();
  for (const auto& c : Checks) {
    w.BeginObject();
    w.Key("name").String(c.Name);
    w.Key("status").String(c.Status);
    if (!c.Detail.empty()) w.Key("detail").String(c.Detail);
    w.EndObject();
  }
  w.EndArray();
  w.Key("generated_at").String(base::FormatRFC3339Nano(GeneratedAt));
  w.EndObject();
}

namespace {

// Present and readable as the serve path would read them; contents are not parsed.
bool tlsMaterialPresent(const config::TLSConfig& tls) {
  if (tls.CertificateFile.empty() || tls.PrivateKeyFile.empty() || tls.CAFile.empty()) return false;
  return ReadRegularBounded(tls.CertificateFile, kMaxTLSMaterialBytes).has_value() &&
         ReadRegularBounded(tls.CAFile, kMaxTLSMaterialBytes).has_value() &&
         ReadPrivateBounded(tls.PrivateKeyFile, kMaxTLSMaterialBytes).has_value();
}

}  // namespace

Diagnosis Diagnose(std::string_view configPath, std::string_view binaryRole) {
  Diagnosis d;
  DoctorReport& r = d.Report;
  r.Role = std::string(binaryRole);
  r.GeneratedAt = std::chrono::system_clock::now();

  // The judgement of `config validate`: a file that serve would refuse is not
  // a valid configuration, however well it decodes.
  auto loaded = LoadServableConfig(configPath, binaryRole);
  if (!loaded) {
    r.Add("config", false, "configuration is missing or invalid");
    return d;
  }
  r.Add("config", true, "schema and role are valid");
  const config::Config& cfg = loaded->Config;

  const bool identityOK = identity::Load(cfg.Node.NodeKeyFile).has_value();
  std::string identityDetail = identityOK ? "node identity is readable" : "node identity is unavailable or unsafe";
  // A key not made yet is made under its lock, which then must be fit.
  if (auto lockFit = identity::CheckCredentialsLock(cfg.Node.NodeKeyFile);
      !identityOK && !lockFit && base::Is(lockFit.error(), identity::ErrCredentialsLockUnfit)) {
    identityDetail += ": " + lockFit.error().Message();
  }
  r.Add("node_identity", identityOK, identityDetail);

  const std::size_t endpoints = cfg.Transport.Endpoints.size();
  r.Add("transport_endpoints", endpoints > 0,
        endpoints > 0 ? fmt::format("{} bounded endpoint(s) configured", endpoints) : "no endpoint is configured");

  const bool tlsOK = tlsMaterialPresent(cfg.Transport.TLS);
  r.Add("tls_material", tlsOK, tlsOK ? "TLS material is present" : "TLS certificate, key, or CA is unavailable");

  if (binaryRole != "hub") {
    const bool paired = !cfg.Node.PairID.empty();
    r.Add("pair_id", paired, paired ? "pair ID is configured" : "pair ID is not configured");
  }
  // Only a serve in trouble adds a check: one that died without recording
  // it, or one that runs but has long had no healthy session (an edge that
  // cannot reach its hub). A node that never served, stopped cleanly, or
  // serves well has nothing to report here.
  if (auto current = ReadCurrentRuntimeStatus(binaryRole, cfg); current && current->Abandoned) {
    r.Add("runtime_status", false,
          fmt::format("serve ended without recording it; status last written at {}",
                      base::FormatRFC3339Nano(current->Status.UpdatedAt)));
  } else if (current && current->Status.UnhealthySince &&
             std::chrono::system_clock::now() - *current->Status.UnhealthySince >=
                 kUnhealthyStatusPeriods * statusPeriod(cfg)) {
    r.Add("runtime_status", false,
          fmt::format("serve has had no healthy session since {}",
                      base::FormatRFC3339Nano(*current->Status.UnhealthySince)));
  }
  d.Config = std::move(loaded->Config);
  return d;
}

base::Result<void> PrintDoctor(std::string_view lang, bool json, cli::Writer& out, const DoctorReport& report) {
  if (json) return cli::WriteJSON(out, [&](base::JsonWriter& w) { report.WriteJSON(w); });
  std::string text = fmt::format("Korvane doctor ({}): {}\n", report.Role,
                                 CatalogText(report.Healthy ? "healthy" : "failed", lang));
  for (const auto& c : report.Checks) {
    text += fmt::format("[{}] {} \u2014 {}\n", c.Status == kCheckOK ? "OK" : "FAIL", c.Name, c.Detail);
  }
  return out.Write(text);
}

}  // namespace korvane::app::common
