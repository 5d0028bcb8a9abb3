/*
 * The About box on template IDD_ABOUTBOX; its empty map passes every command to CDialog's map.
 */
#include "services/about_dlg.h"

#include "services/resources/resource.h"

namespace tarvolin {

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

CAboutDlg::~CAboutDlg() = default;

const MessageMap* CAboutDlg::GetMessageMap() const {
  static const MessageMap kMap{CDialog::GetMessageMap(), nullptr, 0};
  return &kMap;
}

}  // namespace tarvolin
