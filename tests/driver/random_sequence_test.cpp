// Random legal sequences of PnP, power and system-control requests, each
// step checked against the rules (see random_sequence.h). A few thousand
// requests over fixed seeds; KELVO_RANDOM_SEED and KELVO_RANDOM_REQUESTS
// choose another seed and length. The long runs are kelvo_random_sequences.
#include "random_sequence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

uint64_t FromEnvironment(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

TEST(RandomSequenceTest, EveryStepAgreesWithTheRules)
{
    std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6};
    if (std::getenv("KELVO_RANDOM_SEED") != nullptr) {
        seeds = {FromEnvironment("KELVO_RANDOM_SEED", 1)};
    }
    const uint64_t requests = FromEnvironment("KELVO_RANDOM_REQUESTS", 600);
    RandomRunOptions options;
    for (uint64_t seed : seeds) {
        std::cout << "[ random   ] seed " << seed << ", " << requests << " requests" << std::endl;
        RandomRunResult result = RunRandomSequences(seed, requests, options);
        ASSERT_TRUE(result.ok) << result.failure << "replay: KELVO_RANDOM_SEED=" << seed
                               << " KELVO_RANDOM_REQUESTS=" << requests
                               << ", or kelvo_random_sequences --episode <episode seed>";
        EXPECT_GE(result.requests, requests);
    }
}

// The fuzz target's way of choosing: every choice read from bytes, zero
// once they run out (the empty input is all zeros).
TEST(RandomSequenceTest, ChoicesReadFromBytesAgreeWithTheRules)
{
    for (size_t length : {0, 1, 97, 1500}) {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        ByteChoices choices(bytes.data(), bytes.size());
        RandomRunOptions options;
        options.requestsPerEpisode = 1 + length / 4;
        RandomRunResult result = RunEpisode(choices, "bytes of length " + std::to_string(length), options);
        ASSERT_TRUE(result.ok) << result.failure;
        // A removal drawn early may end the episode before its length.
        EXPECT_GE(result.requests, 1u);
    }
}

}  // namespace
