/*
 * Parses a registry reference into root, key path, value name and expected data, maps the root
 * name, and answers whether the key, value or matching text exists. RegistryEntryExists parses,
 * looks up the root, opens the key, queries a value when asked, then closes the key; calls share
 * no state.
 */
#include "sequencer/registry_probe.h"

#include <cstring>

namespace tarvolin {

RegistryReference ParseRegistryReference(const CString& reference) {
  RegistryReference parsed;
  // Example: "HKEY_CURRENT_USER\A\B, V, 2" splits into key part "HKEY_CURRENT_USER\A\B" and rest
  // "V, 2" after the left trim; the rest then gives value name "V" and expected data "2".
  int comma = reference.Find(',');
  CString keyPart = comma < 0 ? reference : reference.Left(comma);
  CString rest = comma < 0 ? CString() : reference.Mid(comma + 1);
  rest.TrimLeft();

  int backslash = keyPart.Find('\\');
  // Without a backslash the root name stays empty, which no root name matches, so the reference
  // answers false.
  if (backslash < 0) {
    parsed.keyPath = keyPart;
  } else {
    parsed.rootName = keyPart.Left(backslash);
    parsed.keyPath = keyPart.Mid(backslash + 1);
  }

  // No text after the first comma keeps the key test.
  if (rest.IsEmpty()) return parsed;
  int dataComma = rest.Find(',');
  if (dataComma < 0) {
    parsed.test = RegistryReference::Test::Value;
    parsed.valueName = rest;
    return parsed;
  }
  parsed.test = RegistryReference::Test::Data;
  parsed.valueName = rest.Left(dataComma);
  parsed.expectedData = rest.Mid(dataComma + 1);
  parsed.expectedData.TrimLeft();
  return parsed;
}

bool RegistryRootFromName(const CString& name, RegistryRoot* root) {
  static const struct {
    const char* name;
    RegistryRoot root;
  } kRoots[] = {
      {"HKEY_CLASSES_ROOT", RegistryRoot::ClassesRoot},
      {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine},
      {"HKEY_CURRENT_CONFIG", RegistryRoot::CurrentConfig},
      {"HKEY_CURRENT_USER", RegistryRoot::CurrentUser},
      {"HKEY_USERS", RegistryRoot::Users},
  };
  for (const auto& known : kRoots) {
    if (name == known.name) {
      *root = known.root;
      return true;
    }
  }
  return false;
}

bool IsAcceptableRegistryText(uint32_t type, const uint8_t* data, uint32_t size) {
  if (size == 0) return true;
  // Read only once size is known to be positive, so an empty value never touches data.
  bool endsInZero = data[size - 1] == 0;
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
      return endsInZero;
    case kRegMultiSz:
      // A single stored byte must be that zero; otherwise the two final bytes end the last string
      // and the list.
      return endsInZero && (size == 1 || data[size - 2] == 0);
    default:
      return false;
  }
}

namespace {

// The value and data tests on an open key.
bool ValueMatches(Platform& platform, RegistryKey key, const RegistryReference& parsed) {
  uint8_t data[kRegistryValueBufferSize];
  uint32_t type = kRegNone;
  uint32_t size = sizeof data;
  long result = platform.RegQueryValue(key, parsed.valueName, &type, data, &size);
  // A failed query leaves `size` at the bytes needed, which may exceed the
  // buffer, so the data is judged only after a successful one.
  if (result != kErrorSuccess || size > sizeof data) return false;
  if (!IsAcceptableRegistryText(type, data, size)) return false;
  if (parsed.test == RegistryReference::Test::Value) return true;
  const char* text = reinterpret_cast<const char*>(data);
  // The compared text ends at the first zero byte, which may sit before the last one.
  return CString(text, strnlen(text, size)) == parsed.expectedData;
}

}  // namespace

bool RegistryEntryExists(const CString& reference) {
  RegistryReference parsed = ParseRegistryReference(reference);
  RegistryRoot root;
  if (!RegistryRootFromName(parsed.rootName, &root)) return false;

  Platform& platform = CurrentPlatform();
  RegistryKey key = 0;
  if (platform.RegOpenKey(root, parsed.keyPath, &key) != kErrorSuccess) return false;
  // The key test answers true once the key opens, without querying a value; the key is closed on
  // both outcomes.
  bool exists = parsed.test == RegistryReference::Test::Key || ValueMatches(platform, key, parsed);
  platform.RegCloseKey(key);
  return exists;
}

}  // namespace tarvolin
