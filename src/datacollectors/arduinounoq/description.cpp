/*
 * Builds the record that describes this collector type: its number and names, its factory, the
 * one-instance error and the default configuration for one product.
 */
#include "datacollectors/arduinounoq/arduinounoq.h"

namespace vaxo::datacollectors::arduinounoq {

namespace {

constexpr std::string_view kUnoQ = "TR-VAXOONE-UNOQ";

const Error ErrOneBridge =
    Error::Sentinel("Error adding datacollector - Only one instance of Qualcomm Arduino Bridge is supported.");

}  // namespace

// The socket path appears in both config and what, so a change to one needs the same change in the
// other.
TypeDescription Description() {
  return {.number = 16,
          .name = "arduinounoq",
          .display_name = "Qualcomm Arduino Bridge (Preview)",
          .listed_for_product = kUnoQ,
          .make = New,
          .one_instance = ErrOneBridge,
          .slow_start = true,  // without a router it dials for seconds
          .product_default = ProductDefault{
              .product_code = kUnoQ,
              .name = "Qualcomm Arduino Bridge",
              .config = R"({"controller":{"options":{"devID":"UNO-Q","socketPath":"/var/run/arduino-router.sock"}}})",
              .what = "Qualcomm Arduino Bridge listener on socket /var/run/arduino-router.sock"}};
}

}  // namespace vaxo::datacollectors::arduinounoq
