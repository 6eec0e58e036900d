// The collector types built into this server, one line each (collector_types.cpp). Adding a type is its
// package's description and its line there.
#pragma once

#include "datacollectors/typelist.h"

namespace vaxo::start {

datacollectors::TypeList CollectorTypes();

}  // namespace vaxo::start
