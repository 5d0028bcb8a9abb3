// Answers whether a registry entry named by a reference exists:
//   ROOT\KEY PATH[,VALUE NAME[,EXPECTED DATA]]
#pragma once

#include "services/cstring.h"

namespace tarvolin {

bool RegistryEntryExists(const CString& reference);

}  // namespace tarvolin
