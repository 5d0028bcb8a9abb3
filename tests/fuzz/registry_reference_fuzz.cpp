// Registry references and values: the reference parse, the root names, and
// the judgement of queried data of any type, size and bytes, on a fake
// registry where the key may or may not exist.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "fake_platform.h"
#include "fuzz_check.h"
#include "sequencer/registry_probe.h"

using namespace tarvolin;

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Text data as the probe must judge it, written from the rules, not the code.
bool AcceptableText(uint32_t type, const std::string& bytes) {
  if (bytes.empty()) return true;
  bool endsInZero = bytes.back() == '\0';
  if (type == kRegSz || type == kRegExpandSz) return endsInZero;
  if (type == kRegMultiSz) return endsInZero && (bytes.size() == 1 || bytes[bytes.size() - 2] == '\0');
  return false;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A registry of at most one key with one value, on a fake platform built
// once. Names match without regard to case; a path of backslashes alone
// names the root itself, which always opens.
class OneValueRegistry : public testing::FakePlatform {
 public:
  void Reset() {
    exists_ = false;
    open_ = 0;
  }
  void Set(RegistryRoot root, const std::string& path, const std::string& name, uint32_t type,
           const std::string& bytes) {
    exists_ = true;
    root_ = root;
    path_ = Normal(path);
    name_ = Lower(name);
    type_ = type;
    bytes_ = bytes;
  }
  int OpenKeys() const { return open_; }

  long RegOpenKey(RegistryRoot root, const std::string& path, RegistryKey* key) override {
    std::string normal = Normal(path);
    bool isRoot = normal.empty();
    if (!isRoot && !(exists_ && root == root_ && normal == path_)) return kErrorFileNotFound;
    *key = isRoot && !(exists_ && root == root_ && path_.empty()) ? 1 : 2;
    ++open_;
    return kErrorSuccess;
  }
  long RegQueryValue(RegistryKey key, const std::string& name, uint32_t* type, uint8_t* data,
                     uint32_t* size) override {
    if (key != 2 || Lower(name) != name_) return kErrorFileNotFound;
    *type = type_;
    uint32_t capacity = *size;
    *size = static_cast<uint32_t>(bytes_.size());
    if (bytes_.size() > capacity) return kErrorMoreData;
    std::memcpy(data, bytes_.data(), bytes_.size());
    return kErrorSuccess;
  }
  void RegCloseKey(RegistryKey) override { --open_; }

 private:
  static std::string Normal(const std::string& path) {
    std::string normal = Lower(path);
    while (!normal.empty() && normal.back() == '\\') normal.pop_back();
    return normal;
  }
  bool exists_ = false;
  RegistryRoot root_ = RegistryRoot::LocalMachine;
  std::string path_, name_, bytes_;
  uint32_t type_ = 0;
  int open_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint32_t type = input.ConsumeIntegral<uint32_t>();
  const bool keyExists = input.ConsumeBool();
  const std::string bytes = input.ConsumeRandomLengthString(1200);
  const CString reference = input.ConsumeRemainingBytesAsString();

  // The parse: every part comes from its place, nothing is lost or invented.
  RegistryReference parsed = ParseRegistryReference(reference);
  FUZZ_CHECK(parsed.rootName.find_first_of("\\,") == std::string::npos, reference);
  FUZZ_CHECK(parsed.keyPath.find(',') == std::string::npos, reference);
  FUZZ_CHECK(parsed.valueName.find(',') == std::string::npos, reference);
  FUZZ_CHECK(parsed.valueName.empty() || !IsWhite(parsed.valueName[0]), reference);
  FUZZ_CHECK(parsed.expectedData.empty() || !IsWhite(parsed.expectedData[0]), reference);
  FUZZ_CHECK(parsed.test != RegistryReference::Test::Key ||
                 (parsed.valueName.empty() && parsed.expectedData.empty()),
             reference);
  std::string keyPart = reference.substr(0, reference.find(','));
  FUZZ_CHECK(keyPart == (keyPart.find('\\') == std::string::npos
                             ? parsed.keyPath
                             : parsed.rootName + "\\" + parsed.keyPath),
             reference);

  RegistryRoot root;
  const bool knownRoot = RegistryRootFromName(parsed.rootName, &root);

  // The judgement reads exactly the stored bytes: a copy of just that size
  // lets AddressSanitizer catch a read past them.
  std::unique_ptr<uint8_t[]> stored(new uint8_t[bytes.size()]);
  std::memcpy(stored.get(), bytes.data(), bytes.size());
  const bool acceptable = AcceptableText(type, bytes);
  FUZZ_CHECK(IsAcceptableRegistryText(type, stored.get(), static_cast<uint32_t>(bytes.size())) ==
                 acceptable,
             "type " + std::to_string(type) + ", " + std::to_string(bytes.size()) + " bytes");

  // The whole probe on a fake registry holding the value under the key.
  static OneValueRegistry fake;
  InstallPlatform(&fake);
  fake.Reset();
  if (knownRoot && keyExists) fake.Set(root, parsed.keyPath, parsed.valueName, type, bytes);
  bool expected = false;
  if (knownRoot && (keyExists || parsed.keyPath.find_first_not_of('\\') == std::string::npos)) {
    if (parsed.test == RegistryReference::Test::Key) {
      expected = true;
    } else if (keyExists && bytes.size() <= kRegistryValueBufferSize && acceptable) {
      expected = parsed.test == RegistryReference::Test::Value ||
                 bytes.substr(0, bytes.find('\0')) == parsed.expectedData;
    }
  }
  FUZZ_CHECK(RegistryEntryExists(reference) == expected, reference);
  FUZZ_CHECK(fake.OpenKeys() == 0, "a key was left open: " + reference);
  return 0;
}
