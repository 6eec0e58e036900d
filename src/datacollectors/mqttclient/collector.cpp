// The collector object of type 13: its options, certificate folder and the connection it owns.
#include <filesystem>

#include "datacollectors/mqttclient/mqttclient.h"
#include "flags/flags.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "rlog/rlog.h"
#include "utils/upload/upload.h"

namespace vaxo::datacollectors::mqttclient {

namespace json = platform::json;
namespace fs = std::filesystem;

MQTTCLIENT::~MQTTCLIENT() = default;

void MQTTCLIENT::ResetController() {
  options_.reset();
  cert_dir_.clear();
  client_ = std::make_shared<MQTTClient>(output_);
}

void MQTTCLIENT::BindController(json::Binder& c) {
  c.Field("dcName", &dc_name_);
  if (c.Find("options") == nullptr) return;
  base::Value probe;
  c.Field("options", &probe);
  if (probe.IsNull()) {  // the collector has no options any more: UpdateConfig refuses it
    options_.reset();
    return;
  }
  c.Object("options", [&](json::Binder& o) {
    if (!options_) options_.emplace();
    BindConfig(o, *options_);
  });
}

void MQTTCLIENT::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  if (options_) {
    WriteConfig(w, *options_);
  } else {
    w.Null();
  }
  w.EndObject();
}

base::Status MQTTCLIENT::UpdateConfig(const std::string& id, const std::string& text) {
  std::string old_ca, old_cert, old_key;
  {
    std::shared_lock lock(mu_);
    if (options_) {
      old_ca = options_->caCertificate;
      old_cert = options_->certificate;
      old_key = options_->privateKey;
    }
  }
  SetID(id);
  if (auto st = CollectorBase::UpdateConfig(id, text); !st) return st;

  std::unique_lock lock(mu_);
  if (!options_) {
    rlog::Trace(5, "mqttclient.UpdateConfig", "Configuration without options");
    return std::unexpected(base::Error(ErrInvalidConfig.Text() + " - options must be an object", ErrInvalidConfig));
  }
  cert_dir_ = (fs::path(flags::Get().AppDir) / "certificates" / "datacollectors" / "mqttclient" / id_).string();
  // A file no option names any more is deleted; names count only by their last element, so a name can
  // never reach outside the folder.
  auto drop = [&](const std::string& old, const std::string& now) {
    if (old.empty() || old == now) return;
    std::string base = utils::upload::LastElement(old);
    if (base.empty()) return;
    std::error_code ec;
    fs::remove(fs::path(cert_dir_) / base, ec);
  };
  drop(old_ca, options_->caCertificate);
  drop(old_cert, options_->certificate);
  drop(old_key, options_->privateKey);
  client_->SetCertDir(cert_dir_);
  client_->SetDefaultClientID(id_);
  options_->userName = std::string(platform::text::TrimSpace(options_->userName));
  options_->password = std::string(platform::text::TrimSpace(options_->password));
  rlog::Trace(5, "mqttclient.UpdateConfig", "Applying configuration of datacollector {}", id_);
  if (auto st = client_->SetConfiguration(*options_); !st) return st;
  // Applying took the previous connection down: a running collector goes on with the new one.
  if (state_) {
    if (auto st = client_->StartClient(); !st) {
      rlog::Error("mqttclient.UpdateConfig", "MQTT Client {} could not connect with the new configuration: {}",
                  options_->name, st.error().Text());
      state_ = false;
    }
  }
  return base::Ok();
}

base::Status MQTTCLIENT::VerifyConfig(const std::string&, const std::string&) { return base::Ok(); }

// The verdict is the one adding would give: a fresh collector applies the text exactly as a new one
// does (nothing connects, nothing is stored).
base::Status MQTTCLIENT::ValidateConfig(const std::string& text) {
  auto fresh = std::make_shared<MQTTCLIENT>();
  fresh->Init(GetType());
  return fresh->UpdateConfig(fresh->GetID(), text);
}

base::Status MQTTCLIENT::StartController() {
  rlog::Trace(5, "mqttclient.Start", "Starting datacollector {}", id_);
  return client_->StartClient();
}

base::Status MQTTCLIENT::StopController() {
  rlog::Trace(5, "mqttclient.Stop", "Stopping datacollector {}", id_);
  return client_->Disable();
}

std::shared_ptr<MQTTClient> MQTTCLIENT::Client() {
  std::shared_lock lock(mu_);
  return client_;
}

std::string MQTTCLIENT::CertDir() {
  std::shared_lock lock(mu_);
  return cert_dir_;
}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<MQTTCLIENT>(deps); }

}  // namespace vaxo::datacollectors::mqttclient
