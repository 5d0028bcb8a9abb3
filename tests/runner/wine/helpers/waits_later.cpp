// Stand-in for an installer that leaves work running after it ends: it
// starts a detached copy of itself and exits at once; the copy sleeps, then
// creates a file or sets a registry string value.
//
//   waits_later.exe                                      exits 0 at once
//   waits_later.exe /after <ms> /file <path>
//   waits_later.exe /after <ms> /reg <ROOT\key path> <value name> <data>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Quoted(const char* arg) { return std::string("\"") + arg + "\""; }

HKEY RootHandle(const std::string& name) {
  if (name == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  if (name == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (name == "HKEY_USERS") return HKEY_USERS;
  if (name == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  return nullptr;
}

int CreateTheFile(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(file);
  return 0;
}

int SetTheValue(const std::string& keyName, const char* valueName, const char* data) {
  size_t slash = keyName.find('\\');
  if (slash == std::string::npos) return 4;
  HKEY root = RootHandle(keyName.substr(0, slash));
  if (root == nullptr) return 4;
  HKEY key;
  if (RegCreateKeyExA(root, keyName.substr(slash + 1).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return 5;
  }
  LONG result = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                               static_cast<DWORD>(std::strlen(data) + 1));
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? 0 : 6;
}

// The detached copy: argv = self /child <ms> /file <path> | /reg <key> <name> <data>
int DoLater(int argc, char** argv) {
  Sleep(static_cast<DWORD>(std::atoi(argv[2])));
  if (argc == 5 && std::strcmp(argv[3], "/file") == 0) return CreateTheFile(argv[4]);
  if (argc == 7 && std::strcmp(argv[3], "/reg") == 0) return SetTheValue(argv[4], argv[5], argv[6]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  if (std::strcmp(argv[1], "/child") == 0) return argc >= 5 ? DoLater(argc, argv) : 2;
  if (std::strcmp(argv[1], "/after") != 0 || argc < 5) return 2;

  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string commandLine = Quoted(self) + " /child";
  for (int i = 2; i < argc; ++i) commandLine += " " + Quoted(argv[i]);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
