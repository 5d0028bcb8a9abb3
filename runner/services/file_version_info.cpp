#include "services/file_version_info.h"

#include <cstring>

namespace tarvolin {

// Placeholder until the reader is built.
CFileVersionInfo::CFileVersionInfo() : m_pVersionData(nullptr) { std::memset(m_szSubBlock, 0, sizeof m_szSubBlock); }
CFileVersionInfo::~CFileVersionInfo() { delete[] m_pVersionData; }
bool CFileVersionInfo::Open(const char* fileName) {
  (void)fileName;
  return false;
}
CString CFileVersionInfo::QueryValue(const char* key) const {
  (void)key;
  return CString();
}

}  // namespace tarvolin
