/*
 * Loads a file's version resource into an owned buffer, picks its first translation, and builds
 * the string-table prefix that QueryValue puts before each key. Open must succeed before
 * QueryValue answers anything but empty text.
 */
#include "services/file_version_info.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "services/platform.h"

namespace tarvolin {

CFileVersionInfo::CFileVersionInfo() : m_pVersionData(nullptr) {
  std::memset(m_szSubBlock, 0, sizeof m_szSubBlock);
}

CFileVersionInfo::~CFileVersionInfo() { delete[] m_pVersionData; }

bool CFileVersionInfo::Open(const char* fileName) {
  // Cleared first, so it names a file only after a fully successful Open.
  m_strFileName.clear();
  if (fileName == nullptr) return false;
  Platform& platform = CurrentPlatform();
  uint32_t size = platform.GetFileVersionInfoSize(fileName);
  if (size == 0) return false;

  delete[] m_pVersionData;
  m_pVersionData = new (std::nothrow) unsigned char[size];
  const void* translation = nullptr;
  uint32_t length = 0;
  // The translation table holds (language, code page) pairs of 16-bit words.
  if (m_pVersionData == nullptr || !platform.GetFileVersionInfo(fileName, size, m_pVersionData) ||
      !platform.VerQueryValue(m_pVersionData, "\\VarFileInfo\\Translation", &translation, &length) ||
      translation == nullptr || length < 4) {
    // Fewer than four bytes cannot hold one pair; every failure here frees the buffer, so
    // QueryValue then answers empty text.
    delete[] m_pVersionData;
    m_pVersionData = nullptr;
    return false;
  }
  uint16_t language, codePage;
  std::memcpy(&language, translation, 2);
  std::memcpy(&codePage, static_cast<const unsigned char*>(translation) + 2, 2);
  // Example: language 0x0409 and code page 0x04B0 give id 0x040904B0, printed as
  // "\StringFileInfo\040904b0\" with eight lowercase hex digits.
  unsigned long id = static_cast<unsigned long>(language) * 65536UL + codePage;
  std::snprintf(m_szSubBlock, sizeof m_szSubBlock, "\\StringFileInfo\\%08lx\\", id);
  m_strFileName = fileName;
  return true;
}

CString CFileVersionInfo::QueryValue(const char* key) const {
  if (key == nullptr || m_pVersionData == nullptr) return CString();
  char path[1024];
  std::snprintf(path, sizeof path, "%s%s", m_szSubBlock, key);
  const void* value = nullptr;
  uint32_t length = 0;
  if (!CurrentPlatform().VerQueryValue(m_pVersionData, path, &value, &length)) return CString();
  if (value == nullptr) return CString();
  // The text is copied up to its first zero byte.
  return CString(static_cast<const char*>(value));
}

}  // namespace tarvolin
