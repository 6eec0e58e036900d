/*
 * Tests the Modbus client over real loopback TCP against FakeDevice, which serves from its own
 * thread. Values go in through the device's setters and are read back by the client, or are
 * written by the client and checked through the getters. Other cases provoke an exception answer,
 * a refused connection, a rejected setting and a dropped connection.
 */
#include "platform/modbus/modbus.h"

#include <gtest/gtest.h>

#include "platform/modbus/fake_device.h"

namespace vaxo::platform::modbus {
namespace {

// Gives back a client already connected to dev. Declare the device first in a test, so that the
// client is destroyed before it.
std::unique_ptr<Client> Connected(const testing::FakeDevice& dev) {
  auto c = Client::NewTCP("127.0.0.1", dev.Port());
  EXPECT_TRUE(c);
  (*c)->SetTimeout(base::Duration::Seconds(2));
  (*c)->SetSlave(1);
  EXPECT_TRUE((*c)->Connect());
  return std::move(*c);
}

TEST(ModbusClientTest, ReadsAndWritesAsTheWireCarriesThem) {
  testing::FakeDevice dev;
  dev.SetHolding(0, {0x4120, 0x0000});
  dev.SetInput(5, {0x0102});
  dev.SetCoil(0, true);
  dev.SetCoil(2, true);
  dev.SetCoil(9, true);
  auto c = Connected(dev);

  EXPECT_EQ(*c->ReadHoldingRegisters(0, 2), (Bytes{0x41, 0x20, 0x00, 0x00}));
  EXPECT_EQ(*c->ReadInputRegisters(5, 1), (Bytes{0x01, 0x02}));
  EXPECT_EQ(*c->ReadCoils(0, 10), (Bytes{0x05, 0x02}));  // coils 0 and 2, then 9
  // No setter touches discrete inputs; libmodbus zeroes a new mapping, so the expected bit is 0.
  EXPECT_EQ(*c->ReadDiscreteInputs(0, 1), (Bytes{0x00}));

  EXPECT_EQ(*c->WriteMultipleRegisters(10, 2, Bytes{0x12, 0x34, 0x56, 0x78}), (Bytes{0x00, 0x02}));
  EXPECT_EQ(dev.Holding(10), 0x1234);
  EXPECT_EQ(dev.Holding(11), 0x5678);
  // One data byte for one register: the whole register goes out, the byte then 0.
  EXPECT_EQ(*c->WriteMultipleRegisters(12, 1, Bytes{0x07}), (Bytes{0x00, 0x01}));
  EXPECT_EQ(dev.Holding(12), 0x0700);
  // Coils lowest bit first.
  EXPECT_EQ(*c->WriteMultipleCoils(20, 3, Bytes{0x05}), (Bytes{0x00, 0x03}));
  EXPECT_TRUE(dev.Coil(20));
  EXPECT_FALSE(dev.Coil(21));
  EXPECT_TRUE(dev.Coil(22));
  c->Close();
}

TEST(ModbusClientTest, Failures) {
  testing::FakeDevice dev;
  dev.FailAddress(7);
  auto c = Connected(dev);
  auto r = c->ReadHoldingRegisters(7, 1);
  ASSERT_FALSE(r);
  // The device's exception answer reaches the caller as libmodbus's own text for that code.
  EXPECT_EQ(r.error().Text(), "Illegal data address");

  // A closed port refuses the connection.
  int port = 0;
  {
    // Leaving this block destroys the device and closes its listener, so the port just read has
    // nobody listening.
    testing::FakeDevice gone;
    port = gone.Port();
  }
  auto closed = Client::NewTCP("127.0.0.1", port);
  ASSERT_TRUE(closed);
  (*closed)->SetTimeout(base::Duration::Seconds(1));
  EXPECT_FALSE((*closed)->Connect());

  RTUSettings bad;
  bad.device = "/dev/null";
  bad.parity = 'X';
  // The parity check comes before any context is created, so the device path is not opened.
  EXPECT_FALSE(Client::NewRTU(bad));
}

TEST(ModbusClientTest, ADroppedConnectionFailsTheRequest) {
  testing::FakeDevice dev;
  // The first request is answered; the second makes the device close the socket without a reply.
  dev.DropAfter(2);
  auto c = Connected(dev);
  EXPECT_TRUE(c->ReadHoldingRegisters(0, 1));
  EXPECT_FALSE(c->ReadHoldingRegisters(0, 1));
}

}  // namespace
}  // namespace vaxo::platform::modbus
