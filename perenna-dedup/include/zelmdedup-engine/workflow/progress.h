// Nested progress of one long operation, published as a stage and a percentage through a shared
// progress record. Each level either counts its own jobs (begin, step, end) or hands slices of its
// span to child levels (dispatch), which then report 0 to 100 within their slice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace orvik {
class Progress;
}

namespace DedupEngine {

class ProgStack {
public:
    // A top level covering the whole range. blReplace chooses whether a record left under the same
    // name is replaced (true) or the record must be created afresh (false).
    // This one writes the record the service chose for the job process ("ORVIK_JOB_PROG_KEY").
    explicit ProgStack(bool blReplace);
    ProgStack(const std::string& progKey, bool blReplace);

    // updatePeriod: publish after every that many jobs; 0 never publishes from begin, step or end.
    void begin(uint32_t stage, uint64_t totJob, uint64_t updatePeriod);
    void step(uint64_t n);
    void step() { step(1); }
    // blIgnore writes off the jobs not done yet.
    void end(bool blIgnore);

    // A child level spanning `percentage` per cent of this level's span, placed after the slices
    // handed out before it.
    ProgStack dispatch(float percentage);
    std::unique_ptr<ProgStack> dispatchPtr(float percentage);

    void updateUint64Attr1(uint64_t attr) const;
    void updateUint64Attr2(uint64_t attr) const;
    // The stage and percentage currently in the record.
    std::pair<uint32_t, float> get() const;

private:
    ProgStack(std::shared_ptr<orvik::Progress> pOutput, float beginPercent, float scopePercent);

    float _currentPercent() const;
    void _publish() const;

    std::shared_ptr<orvik::Progress> _pOutput;
    float _beginPercent = 0.0f;
    float _scopePercent = 1.0f;
    float _subPercentage = 0.0f;
    uint32_t _stage = 0;
    bool _blJob = false;
    uint64_t _totJob = 0;
    uint64_t _updatePeriod = 0;
    uint64_t _doneJob = 0;
    uint64_t _updateBuffer = 0;
};

} // namespace DedupEngine
