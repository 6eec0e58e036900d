/*
 * Checks the port listing against a made-up sysfs tree in a temporary folder, with a lambda in
 * place of the device probe, so no serial hardware is needed.
 */
#include "platform/serial/serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/testing/tempdir.h"

namespace vaxo::platform::serial {
namespace {

namespace fs = std::filesystem;

// A fake /sys/class/tty: ttyUSB0 (driver ftdi_sio), ttyS0 and ttyS1 (serial8250, ttyS1 a placeholder),
// tty1 (no driver).
TEST(PortsTest, DriversOnlyAndNo8250Placeholders) {
  testing::TempDir tmp("serial");
  fs::path root(tmp.Path());
  fs::create_directories(root / "drivers" / "ftdi_sio");
  fs::create_directories(root / "drivers" / "serial8250");
  auto tty = [&](const std::string& name, const std::string& driver) {
    fs::create_directories(root / "tty" / name / "device");
    // An empty driver name leaves the device folder without a link, which is how the listing
    // recognises a tty to skip.
    if (!driver.empty()) fs::create_directory_symlink(root / "drivers" / driver, root / "tty" / name / "device" / "driver");
  };
  tty("ttyUSB0", "ftdi_sio");
  tty("ttyS0", "serial8250");
  tty("ttyS1", "serial8250");
  tty("tty1", "");
  auto ports = GetPortsList((root / "tty").string(), "/dev", [](const std::string& dev) { return dev == "/dev/ttyS1"; });
  ASSERT_TRUE(ports) << ports.error().Text();
  // ttyUSB0 was created first, so this also checks the sorting.
  EXPECT_EQ(*ports, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}));

  // A folder that cannot be read is an error, not an empty list.
  EXPECT_FALSE(GetPortsList((root / "missing").string(), "/dev", [](const std::string&) { return false; }));
}

}  // namespace
}  // namespace vaxo::platform::serial
