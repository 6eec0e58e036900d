// The LabJack register catalogue under this package's names. It lives in the public package
// datacollectors/modbusclient/registers (registers/ljm.h), because the LabJack rule action
// (rulesengine/modbusclient) looks registers up in the same table as the LabJack collector does, and a
// package's internal folder is for that package alone.
#pragma once

#include "datacollectors/modbusclient/registers/ljm.h"

namespace vaxo::datacollectors::modbusclient::internal {

using registers::LJMDeviceRec;
using registers::LJMHeader;
using registers::LJMLookupMap;
using registers::LJMLookupRec;
using registers::LJMRegister;

using registers::DecodeLJMCatalogue;
using registers::DecodeLJMValue;
using registers::EmbeddedLJMConstants;
using registers::EncodeLJMValue;
using registers::ExpandLJMRangeString;
using registers::LJMCatalogue;
using registers::LJMCatalogueFound;
using registers::LJMCatalogueMissing;
using registers::LJMRegisterCount;
using registers::SetLJMCatalogue;

}  // namespace vaxo::datacollectors::modbusclient::internal
