// Answers whether a registry entry named by a reference exists:
//   ROOT\KEY PATH[,VALUE NAME[,EXPECTED DATA]]
// A key, a value of a key, or a value whose text equals the expected data.
// The probe only reads: it opens and closes its own key on every call, so a
// wait may call it over and over.
#pragma once

#include <cstdint>

#include "services/cstring.h"
#include "services/platform.h"

namespace tarvolin {

// A registry reference taken apart. Nothing is trimmed at the end of any
// part: a blank before a comma belongs to the text before it.
struct RegistryReference {
  enum class Test { Key, Value, Data };
  Test test = Test::Key;
  CString rootName;      // before the first backslash of the key part
  CString keyPath;       // after it (may be empty or hold more backslashes)
  CString valueName;     // value and data tests; empty names the default value
  CString expectedData;  // data test only
};

// Splits the key part at the first comma, then the root at the first
// backslash; white space at the start of the rest and of the expected data
// is dropped.
RegistryReference ParseRegistryReference(const CString& reference);

// Maps one of the five root names (exact, case-sensitive) to its root;
// false for any other name.
bool RegistryRootFromName(const CString& name, RegistryRoot* root);

// Bytes a value is read into; longer values fail the query.
constexpr uint32_t kRegistryValueBufferSize = 1024;

// Whether queried data counts as text: size 0 always; REG_SZ and
// REG_EXPAND_SZ when the last byte is zero; REG_MULTI_SZ when the last two
// bytes are zero (the last one when only one is stored); no other type.
bool IsAcceptableRegistryText(uint32_t type, const uint8_t* data, uint32_t size);

// True when the referenced key opens for reading and, for the value and data
// tests, the value holds acceptable text (equal to the expected data up to
// its first zero byte, case-sensitively, for the data test). Every failure,
// an unknown root name included, answers false without a message.
bool RegistryEntryExists(const CString& reference);

}  // namespace tarvolin
