// A failed property ends the fuzz run: libFuzzer keeps the input as a crash
// and the message says which property broke.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvolin::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace tarvolin::fuzz

#define FUZZ_CHECK(condition, detail)                                           \
  do {                                                                          \
    if (!(condition)) ::tarvolin::fuzz::Fail(__FILE__, __LINE__, #condition, detail); \
  } while (0)
