// Identifiers of the program's own resources.
#pragma once

#define IDD_ABOUTBOX 100
#define IDR_MAINFRAME 128

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
