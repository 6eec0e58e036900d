// What the Modbus and LabJack runs share: the pauses, the connection, the loop guards and the final
// conversion of a value to a published real. Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/context.h"
#include "platform/modbus/modbus.h"

namespace vaxo::rulesengine::modbusclient::run {

namespace base = platform::base;
namespace chan = platform::chan;

// The options' delay in milliseconds as a duration (at most what a duration holds).
base::Duration Delay(int64_t ms);

// Waits `d`, or less when `ctx` becomes done; then fails with the context's reason. `ctx` must not be
// the background context (it would not wait at all): give a child of it.
base::Status Pause(const chan::Context& ctx, base::Duration d);

// Opens `client` within `timeout_s` seconds (0 or less: the default), trying in short steps so that a
// done `ctx` ends the attempt within one step; then sets the reply time-out to `timeout_s`.
base::Status Connect(platform::modbus::Client& client, const chan::Context& ctx, int64_t timeout_s);

// True when a condition path of at least three parts ("/node/metric") has `metric` as its third part.
bool FeatureNamesMetric(const std::vector<std::string>& features, std::string_view metric);
// True when such a path also has `node` as its second part.
bool FeatureNamesNodeMetric(const std::vector<std::string>& features, std::string_view node, std::string_view metric);

// The published real of a value: numbers as they are, true 1, false 0, numeric text parsed, anything
// else (null included) 0.
double ToReal(const base::Value& v);

// The value cut toward zero to `precision` decimals. A precision beyond what a double can show leaves the
// value as it is (and a very negative one gives 0), never a NaN or an infinity.
double CutPrecision(double v, int64_t precision);

// "%f" of a real ("+Inf", "NaN" for the values that are not finite).
std::string FormatF(double v);

}  // namespace vaxo::rulesengine::modbusclient::run
