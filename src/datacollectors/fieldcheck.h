// The ports, addresses and numbers of a collector's options, checked against the form of its type: the
// schema the web UI draws the form from, compiled into the program. Adding, changing and checking a
// configuration all run it, so the three give one verdict on a value out of range.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace vaxo::datacollectors {

namespace base = platform::base;

// Checks the "controller" "options" of `config_text` for collector type `type`: a field the type's form
// marks as a port must be a whole number from 1 to 65535 (as text or number), one it marks as a host an
// address or host name without blanks, and a number its form bounds must lie within them. Fields the
// form does not bound, a type without a form and text that is not a configuration pass (the collector's
// own check decides those). A refusal is "Invalid configuration provided: " and a sentence naming the
// field by its label, one sentence a line when several fields are wrong.
base::Status CheckOptionFields(int type, std::string_view config_text);

}  // namespace vaxo::datacollectors
