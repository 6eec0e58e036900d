// The options record: JSON reading and writing, and the compiled-in schema it is checked against.
#include "datacollectors/mqttclient/mqttclient.h"

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::mqttclient {

namespace json = platform::json;

namespace {

// Reads one element of the "subscriptions" list; BindConfig hands it to Records. The names must
// match those in WriteConfig letter for letter, "qoS" included, because SetConfiguration writes
// the record out and reads it back through here.
void bindSubscription(json::Binder& b, Subscription& s) {
  b.Field("deviceIDLocation", &s.deviceIDLocation)
      .Field("deviceIDTopicIndex", &s.deviceIDTopicIndex)
      .Field("payloadType", &s.payloadType)
      .Field("topic", &s.topic)
      .Field("qoS", &s.qoS)
      .Field("javascriptName", &s.javascriptName)
      .Field("timestampKey", &s.timestampKey)
      .Field("deviceIDKey", &s.deviceIDKey)
      .Field("timestampFormat", &s.timestampFormat)
      .Field("timestampLayout", &s.timestampLayout);
}

}  // namespace


// Reads the options into a record that may already hold values: the collector binds onto its
// current options, while SetConfiguration starts from a fresh Config. When "subscriptions" is
// absent the function returns early and the list in c stays as it was.
void BindConfig(json::Binder& b, Config& c) {
  b.Field("name", &c.name)
      .Field("desc", &c.desc)
      .Field("kind", &c.kind)
      .Field("isEnabled", &c.isEnabled)
      .Field("serverAddress", &c.serverAddress)
      .Field("serverPort", &c.serverPort)
      .Field("protocol", &c.protocol)
      .Field("writeTimeout", &c.writeTimeout)
      .Field("clientID", &c.clientID)
      .Field("connectionTimeout", &c.connectionTimeout)
      .Field("keepAlive", &c.keepAlive)
      .Field("cleanSession", &c.cleanSession)
      .Field("autoReconnect", &c.autoReconnect)
      .Field("reconnectInterval", &c.reconnectInterval)
      .Field("mqttVersion", &c.mqttVersion)
      .Field("userCredentials", &c.userCredentials)
      .Field("userName", &c.userName)
      .Field("password", &c.password)
      .Field("certificate", &c.certificate)
      .Field("privateKey", &c.privateKey)
      .Field("caCertificate", &c.caCertificate)
      .Field("verifyCertificate", &c.verifyCertificate);
  // A null list is kept apart from an empty one: the schema refuses the first.
  if (b.Find("subscriptions") == nullptr) return;
  // Read first as a plain value, only to tell null from a list; the elements themselves are read
  // by Records below.
  base::Value v;
  b.Field("subscriptions", &v);
  if (v.IsNull()) {
    c.subscriptions.reset();
    return;
  }
  // Records needs a real vector to fill, so one is made when c has none yet.
  if (!c.subscriptions) c.subscriptions.emplace();
  b.Records<Subscription>("subscriptions", &*c.subscriptions, bindSubscription, "Subscription");
}

// Writes one complete object at the writer's current position. That lets it serve both as the
// value of "options" in the collector's own JSON and as the whole text SetConfiguration checks
// against the schema. A field added to BindConfig must be added here too, or its value is lost
// when SetConfiguration reads the text back.
void WriteConfig(json::Writer& w, const Config& c) {
  w.BeginObject()
      .Member("name", c.name)
      .Member("desc", c.desc)
      .Member("kind", c.kind)
      .Member("isEnabled", c.isEnabled)
      .Member("serverAddress", c.serverAddress)
      .Member("serverPort", c.serverPort)
      .Member("protocol", c.protocol)
      .Member("writeTimeout", c.writeTimeout)
      .Member("clientID", c.clientID)
      .Member("connectionTimeout", c.connectionTimeout)
      .Member("keepAlive", c.keepAlive)
      .Member("cleanSession", c.cleanSession)
      .Member("autoReconnect", c.autoReconnect)
      .Member("reconnectInterval", c.reconnectInterval)
      .Member("mqttVersion", c.mqttVersion)
      .Member("userCredentials", c.userCredentials)
      .Member("userName", c.userName)
      .Member("password", c.password)
      .Member("certificate", c.certificate)
      .Member("privateKey", c.privateKey)
      .Member("caCertificate", c.caCertificate)
      .Member("verifyCertificate", c.verifyCertificate)
      .Key("subscriptions");
  // No list gives null and an empty list gives [], the same distinction BindConfig makes, so the
  // schema check sees which of the two it was.
  if (!c.subscriptions) {
    w.Null();
  } else {
    w.BeginArray();
    // Elements keep their list order, which is also the order in which a connection subscribes and
    // hands out messages.
    for (const auto& s : *c.subscriptions) {
      w.BeginObject()
          .Member("deviceIDLocation", s.deviceIDLocation)
          .Member("deviceIDTopicIndex", s.deviceIDTopicIndex)
          .Member("payloadType", s.payloadType)
          .Member("topic", s.topic)
          .Member("qoS", s.qoS)
          .Member("javascriptName", s.javascriptName)
          .Member("timestampKey", s.timestampKey)
          .Member("deviceIDKey", s.deviceIDKey)
          .Member("timestampFormat", s.timestampFormat)
          .Member("timestampLayout", s.timestampLayout)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The record as JSON text. When writing fails, the caller gets a fixed sentence that is not JSON,
// with no separate error status.
std::string ToJSON(const Config& c) {
  std::string out;
  json::Writer w(&out);
  WriteConfig(w, c);
  // Finish reports whether writing succeeded, so it has to come before the text is handed out.
  if (!w.Finish()) return "error while reading configuration";
  return out;
}

}  // namespace vaxo::datacollectors::mqttclient
