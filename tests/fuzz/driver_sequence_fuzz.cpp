// The driver's randomized request sequences with every choice (requests,
// lower-driver answers, IRQLs, timings) read from the fuzzer's bytes, under
// the same step-by-step model of the rules and every kernel-model rule.
#include <cstdio>
#include <cstdlib>

#include "random_sequence.h"

namespace {

// Requests sent over the whole fuzz run, printed when it ends.
uint64_t g_requests = 0;

struct RequestReport {
  ~RequestReport() {
    std::fprintf(stderr, "driver requests: %llu\n", static_cast<unsigned long long>(g_requests));
  }
} g_report;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A request takes a few choices; the episode is as long as the input
  // feeds it, so that a longer input explores further instead of running on
  // zero choices.
  RandomRunOptions options;
  options.requestsPerEpisode = 1 + size / 4;
  ByteChoices choices(data, size);
  RandomRunResult result = RunEpisode(choices, "fuzz input", options);
  g_requests += result.requests;
  if (!result.ok) {
    std::fprintf(stderr, "%s", result.failure.c_str());
    std::abort();
  }
  return 0;
}
