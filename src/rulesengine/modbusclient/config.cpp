// Loading the options of the Modbus and LabJack actions.
#include <fmt/format.h>

#include "datacollectors/modbusclient/registers/codecs.h"
#include "datacollectors/modbusclient/registers/ljm.h"
#include "platform/json/bind.h"
#include "rulesengine/modbusclient/modbusclient.h"

namespace vaxo::rulesengine::modbusclient {

namespace json = platform::json;
namespace mr = datacollectors::modbusclient::registers;

// Turns the JSON options of the Modbus and LabJack actions into configs for the run code. Both
// loaders bind the fields, test the connection settings, put the default in place of a zero
// timeout and then go through the operations in order. The first failed test returns its error and
// the partly filled config is dropped. A value expression is compiled here and kept in its
// operation, so bad syntax shows at load time rather than during a run.
base::Result<ModbusClientConfig> LoadConfig(std::string_view options) {
  ModbusClientConfig c;
  auto st = json::Bind(options, [&](json::Binder& b) {
    b.Field("connectionType", &c.ConnectionType);
    mr::BindConnection(b, &c.TcpConnectionConfig, &c.RtuConnectionConfig);
    b.Field("timeout", &c.Timeout);
    b.Records<Operation>("operations", &c.Operations, mr::BindOperation);
    b.Field("nodeID", &c.NodeID)
        .Field("interOperationDelay", &c.InterOperationDelay)
        .Field("skipErroredOperations", &c.SkipErroredOperations);
  });
  if (!st) return base::Fail(fmt::format("failed reading Modbus client configuration: {}", st.error().Text()));
  // ModbusKind::newClient later dereferences the RTU or TCP settings picked by ConnectionType
  // without a test of its own, so this check has to stay ahead of the return of the config.
  if (auto conn = mr::CheckConnection(c.ConnectionType, c.TcpConnectionConfig, c.RtuConnectionConfig); !conn) {
    return std::unexpected(conn.error());
  }
  if (c.Timeout == 0) c.Timeout = kDefaultTimeoutSeconds;
  for (Operation& op : c.Operations) {
    if (op.ResultPath.empty()) return base::Fail("result path is required");
    if (!mr::IsOpCode(op.OpCode)) return base::Fail(fmt::format("invalid operation code: {}", op.OpCode));
    if (!op.ValueExpr.empty()) {
      // The expression is compiled before the value type is looked at.
      auto prog = platform::expr::Compile(op.ValueExpr, mr::ExprOptions());
      if (!prog) return base::Fail(fmt::format("failed to compile value expression: {}", prog.error().Text()));
      op.Expr = std::move(*prog);
    }
    if (!mr::IsValueType(op.ValueType)) return base::Fail(fmt::format("invalid value type: {}", op.ValueType));
  }
  return c;
}

base::Result<LabJackClientConfig> LabJackLoadConfig(std::string_view options) {
  LabJackClientConfig c;
  auto st = json::Bind(options, [&](json::Binder& b) {
    b.Field("host", &c.Host).Field("port", &c.Port).Field("device", &c.Device).Field("timeout", &c.Timeout);
    b.Records<LabJackOperation>("operations", &c.Operations, mr::BindLabJackOperation);
    b.Field("nodeID", &c.NodeID)
        .Field("interOperationDelay", &c.InterOperationDelay)
        .Field("skipErroredOperations", &c.SkipErroredOperations);
  });
  if (!st) return base::Fail(fmt::format("failed to read LabJack client config: {}", st.error().Text()));
  if (c.Host.empty()) return base::Fail("host is required");
  // Only zero is refused here. The range 1 to 65535 is tested when LabJackKind::Open runs, so port
  // 70000 loads and then fails at connection time.
  if (c.Port == 0) return base::Fail("port is required");
  if (c.Device != "T4" && c.Device != "T7" && c.Device != "T8" && c.Device != "DIGIT") {
    return base::Fail(fmt::format("invalid device: {}", c.Device));
  }
  if (c.Timeout == 0) c.Timeout = kDefaultTimeoutSeconds;
  if (c.Operations.empty()) return base::Fail("at least one operation is required");
  for (LabJackOperation& op : c.Operations) {
    if (op.ResultPath.empty()) return base::Fail("destination path is required");
    // LabJackKind::IsRead tests for "read" alone, so a third code let in here would not be taken
    // as a read.
    if (op.OpCode != "read" && op.OpCode != "write") {
      return base::Fail(fmt::format("invalid operation code: {}", op.OpCode));
    }
    // A name outranks the address and value type bound from the options: both are overwritten from
    // the catalogue. With no name they stay as given.
    if (!op.Register.empty()) {
      auto catalogue = mr::LJMCatalogue();
      // Without any constants file every name would be "unsupported"; say where the file was looked for.
      if (catalogue->Empty() && !mr::LJMCatalogueFound()) return base::Fail(mr::LJMCatalogueMissing());
      const mr::LJMLookupRec* rec = catalogue->Find(op.Register);
      if (rec == nullptr || !catalogue->IsSupportedDevice(op.Register, c.Device)) {
        return base::Fail(fmt::format("device {} does not support register {}", c.Device, op.Register));
      }
      op.Address = rec->Address;
      op.ValueType = catalogue->RegisterOf(*rec).Type;
    }
    // Placed after the lookup so that it covers types from the catalogue too. Without it
    // LabJackKind::Quantity could come out as zero registers.
    if (mr::LJMRegisterCount(op.ValueType) == 0) {
      return base::Fail(fmt::format("invalid value type: {}", op.ValueType));
    }
    if (!op.ValueExpr.empty()) {
      auto prog = platform::expr::Compile(op.ValueExpr, mr::ExprOptions());
      if (!prog) return base::Fail(fmt::format("failed to compile expression: {}", prog.error().Text()));
      op.Expr = std::move(*prog);
    }
  }
  return c;
}

}  // namespace vaxo::rulesengine::modbusclient
