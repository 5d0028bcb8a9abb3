// Reads string values from a file's version resource.
#pragma once

#include "services/app_framework.h"
#include "services/cstring.h"

namespace tarvolin {

class CFileVersionInfo : public CObject {
 public:
  CFileVersionInfo();
  ~CFileVersionInfo() override;
  CFileVersionInfo(const CFileVersionInfo&) = delete;
  CFileVersionInfo& operator=(const CFileVersionInfo&) = delete;

  // Loads the whole version resource and picks its first translation.
  bool Open(const char* fileName);
  // A string value of the chosen string table, or "" when absent.
  CString QueryValue(const char* key) const;
  CString GetFileVersion() const { return QueryValue("FileVersion"); }

 private:
  CString m_strFileName;
  char m_szSubBlock[256];
  unsigned char* m_pVersionData;
};

}  // namespace tarvolin
