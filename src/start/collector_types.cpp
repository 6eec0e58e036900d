/*
 * Builds the list of collector types by calling one description function per type and returning
 * the results by value, so a caller that puts it in its manager options holds a list of its own.
 */
#include "start/collector_types.h"

#include "datacollectors/arduinounoq/arduinounoq.h"
#include "datacollectors/custom/custom.h"
#include "datacollectors/dapi/dapi.h"
#include "datacollectors/modbusclient/labjack/labjack.h"
#include "datacollectors/modbusclient/modbus/modbus.h"
#include "datacollectors/mqttBroker/mqttbroker.h"
#include "datacollectors/mqttclient/mqttclient.h"
#include "datacollectors/sensecap/sensecap.h"
#include "datacollectors/serial/serial.h"
#include "datacollectors/tcp/tcp.h"
#include "datacollectors/tcpcsv/tcpcsv.h"
#include "datacollectors/vsensor/vsensor.h"

namespace vaxo::start {

namespace dc = datacollectors;

dc::TypeList CollectorTypes() {
  // The numbers at the right are notes for the reader; an entry's position is not its type number.
  // The TCP CSV description stands fifth here yet is found as type 6, because no entry has number
  // 5. Type 3 keeps its name but has nothing that could create a collector.
  return dc::TypeList{
      dc::tcp::ClientDescription(),                  // 1
      dc::tcp::ServerDescription(),                  // 2
      dc::Reserved(3, "modbus"),                     // 3, never implemented
      dc::dapi::Description(),                       // 4
      dc::tcpcsv::Description(),                     // 6
      dc::custom::Description(),                     // 7
      dc::mqttbroker::Description(),                 // 8
      dc::vsensor::Description(),                    // 9
      dc::sensecap::Description(),                   // 10
      dc::serial::OpenLogDescription(),              // 11
      dc::serial::Description(),                     // 12
      dc::mqttclient::Description(),                 // 13
      dc::modbusclient::modbus::Description(),       // 14
      dc::modbusclient::labjack::Description(),      // 15
      dc::arduinounoq::Description(),                // 16
  };
}

}  // namespace vaxo::start
