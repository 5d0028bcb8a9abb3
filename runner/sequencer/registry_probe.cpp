#include "sequencer/registry_probe.h"

namespace tarvolin {

// Placeholder until the probe is built.
bool RegistryEntryExists(const CString& reference) {
  (void)reference;
  return false;
}

}  // namespace tarvolin
