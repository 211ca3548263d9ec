// Small stage modules that split, reorder, merge, pass on out of order and collect numbered
// jobs, so that a chain's routing, order and counts can be checked end to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelmdedup-engine/module/module.h"

namespace stage_test {

using namespace DedupAgent;

struct SeqJob : Job {
    explicit SeqJob(uint64_t seq, bool eof = false) : seq(seq), eof(eof) {}
    bool isEOF() const override { return eof; }
    uint64_t seq;
    bool eof;
};

inline uint64_t seqOf(const std::unique_ptr<Job>& job)
{
    return static_cast<const SeqJob&>(*job).seq;
}

// Base of the toy modules: counts runs and keeps the first fault it sees.
class ToyModule : public Module {
public:
    using Module::Module;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return "runs " + std::to_string(runs.load()); }

    std::atomic<uint64_t> runs{0};
};

// Every job n becomes 2n and 2n + 1.
class SplitModule : public ToyModule {
public:
    SplitModule() : ToyModule(ModuleType::CHUNKING) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        ++runs;
        const uint64_t n = seqOf(job);
        std::unique_ptr<Job> first = std::make_unique<SeqJob>(2 * n);
        std::unique_ptr<Job> second = std::make_unique<SeqJob>(2 * n + 1);
        emit(first, -1);
        emit(second, -1);
        return 4096;
    }
};

// Restores sequence order; counts emissions out of order as faults.
class ReorderModule : public ToyModule {
public:
    ReorderModule() : ToyModule(ModuleType::BUFFERING) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        ++runs;
        const uint64_t seq = seqOf(job);
        _held.emplace(seq, std::move(job));
        while (!_held.empty() && _held.begin()->first == _next) {
            std::unique_ptr<Job> next = std::move(_held.begin()->second);
            _held.erase(_held.begin());
            ++_next;
            emit(next, -1);
        }
        return 1;
    }

private:
    std::map<uint64_t, std::unique_ptr<Job>> _held;
    uint64_t _next = 0;
};

// Joins each group of three consecutive jobs into one; a short last group leaves at the flush.
class MergeModule : public ToyModule {
public:
    MergeModule() : ToyModule(ModuleType::BUFFERING_FILE_JOB) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        ++runs;
        if (seqOf(job) != _expected++) {
            ++outOfOrder;
        }
        if (++_held == 3) {
            emitHeld(emit);
        }
        return 1;
    }
    void flush(const funcPushJob& emit) override
    {
        ++flushes;
        if (_held > 0) {
            emitHeld(emit);
        }
    }

    std::atomic<uint64_t> outOfOrder{0};
    std::atomic<int> flushes{0};

private:
    void emitHeld(const funcPushJob& emit)
    {
        std::unique_ptr<Job> merged = std::make_unique<SeqJob>(_merged++);
        _held = 0;
        emit(merged, -1);
    }

    uint64_t _expected = 0;
    int _held = 0;
    uint64_t _merged = 0;
};

// Passes jobs on from several threads at once.
class PassModule : public ToyModule {
public:
    PassModule() : ToyModule(ModuleType::COMPRESSING) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        ++runs;
        emit(job, -1);
        return 4096;
    }
};

// The last stage: records what arrives.
class CollectModule : public ToyModule {
public:
    CollectModule() : ToyModule(ModuleType::BUFFERING_COMPRESS) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        ++runs;
        seen.push_back(seqOf(job));
        emit(job, -1); // the last stage's emit leaves the job here
        return 1;
    }

    std::vector<uint64_t> seen;
};

} // namespace stage_test
