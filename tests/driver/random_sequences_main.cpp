// Long randomized request sequences against the driver on the kernel model
// (see random_sequence.h); not part of the test suite.
//
//   kelvo_random_sequences [SEED [REQUESTS]]   a run of episodes (default: a
//                                              seed from the clock, 1000000)
//   kelvo_random_sequences --episode SEED      one episode, as a failure names it
//
// Prints the seed first, then requests per second; on a failure the seeds
// and the steps of the failing episode, with exit status 1.
#include "random_sequence.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    RandomRunOptions options;
    RandomRunResult result;
    auto begin = std::chrono::steady_clock::now();
    if (argc == 3 && std::strcmp(argv[1], "--episode") == 0) {
        uint64_t seed = std::strtoull(argv[2], nullptr, 0);
        std::printf("episode seed %llu\n", static_cast<unsigned long long>(seed));
        std::fflush(stdout);
        result = RunRandomEpisode(seed, options);
    } else {
        uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 0)
                                 : static_cast<uint64_t>(
                                       std::chrono::system_clock::now().time_since_epoch().count());
        uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1000000;
        std::printf("seed %llu, %llu requests\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(requests));
        std::fflush(stdout);
        result = RunRandomSequences(seed, requests, options);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!result.ok) {
        std::printf("FAILED after %llu requests\n%s", static_cast<unsigned long long>(result.requests),
                    result.failure.c_str());
        return 1;
    }
    std::printf("random sequences: %llu requests, %llu steps, %llu episodes in %.1f s: %.0f requests/s\n",
                static_cast<unsigned long long>(result.requests),
                static_cast<unsigned long long>(result.steps),
                static_cast<unsigned long long>(result.episodes), seconds,
                seconds > 0 ? result.requests / seconds : 0.0);
    std::printf("  removals waiting for requests inside: %llu, work items run: %llu, "
                "held requests completed later: %llu\n",
                static_cast<unsigned long long>(result.stats.removalsWaiting),
                static_cast<unsigned long long>(result.stats.workItemsRun),
                static_cast<unsigned long long>(result.stats.heldCompleted));
    return 0;
}
