// Randomized request sequences against the driver on the kernel model.
//
// An episode loads the driver, adds one expander and drives PnP, power and
// system-control requests into it in a random legal order: random bus PDO
// answers (success, failure, held and completed later by the test, or
// completed later from another thread), random IRQLs for the dispatch and
// completion routines where the kernel allows them, the work item run when
// the sequence chooses. An abstract model of the driver's PnP and power
// rules predicts every step before it runs (including which requests reach
// the PDO, in which order, and what the PDO answers); after each step the
// device's states, stall count, power flag and request count, and the
// outcome of every request, are compared with the prediction. Every rule of
// the kernel model stays on. The episode ends with the device removed, and
// the model is reset for the next one.
//
// Everything is drawn from one choice source: a seeded generator, so that a
// seed replays the same sequence, or the bytes of a fuzzer's input, so that
// coverage steers the choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

// Where an episode's choices come from.
class ChoiceSource {
public:
    virtual ~ChoiceSource() = default;
    // A number below n (n > 0).
    virtual uint64_t Below(uint64_t n) = 0;
};

class SeededChoices : public ChoiceSource {
public:
    explicit SeededChoices(uint64_t seed) : rng_(seed) {}
    uint64_t Below(uint64_t n) override;

private:
    std::mt19937_64 rng_;
};

// Choices read from bytes, big-endian, as few bytes as the range needs;
// 0 once the bytes run out. The bytes must outlive the source.
class ByteChoices : public ChoiceSource {
public:
    ByteChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Below(uint64_t n) override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct RandomRunOptions {
    // Requests the test sends per episode before it removes the device.
    uint64_t requestsPerEpisode = 200;
    // Percentage of PnP requests waited for below that the PDO completes
    // from another thread (each costs a thread, half of them a short sleep;
    // the other half race the dispatch routine).
    int laterCompletionPercent = 3;
};

// How often the rarer situations came up.
struct RandomRunStats {
    uint64_t removalsWaiting = 0;  // removals that waited for requests inside
    uint64_t workItemsRun = 0;
    uint64_t heldCompleted = 0;    // held requests the PDO completed later
};

struct RandomRunResult {
    bool ok = true;
    uint64_t requests = 0;  // requests the test sent
    uint64_t episodes = 0;
    uint64_t steps = 0;
    RandomRunStats stats;
    // On failure: the seeds, the failing step's mismatches and the steps of
    // the episode so far.
    std::string failure;
};

// One episode on the given choices; `origin` names them in a failure report.
RandomRunResult RunEpisode(ChoiceSource& choices, const std::string& origin,
                           const RandomRunOptions& options);

// The seed of episode `index` of a run.
uint64_t EpisodeSeed(uint64_t runSeed, uint64_t index);

// One episode from its own seed.
RandomRunResult RunRandomEpisode(uint64_t episodeSeed, const RandomRunOptions& options);

// Episodes from `runSeed` until at least `requests` requests have been sent
// or an episode fails.
RandomRunResult RunRandomSequences(uint64_t runSeed, uint64_t requests,
                                   const RandomRunOptions& options);
