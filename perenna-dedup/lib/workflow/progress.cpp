/*
 * Turns the work of nested tasks into one stage and percentage. Each ProgStack holds a slice of
 * the whole range as two fractions, its begin and its scope. A level either counts jobs through
 * begin(), step() and end(), or hands parts of its slice to children through dispatch(); using one
 * refuses the other. Children share the parent's output object, so the levels of a stack write to
 * the same record.
 */
#include "zelmdedup-engine/workflow/progress.h"

#include <algorithm>

#include "jobqueue.pb.h"
#include "orvik/exception/throw.h"
#include "orvik/progress.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

using orvik::exception::DedupEngine::DedupException;

// Float sums of slices such as 33.3 + 33.3 + 33.4 land a little above 100.
constexpr float MaxSubPercentage = 100.00119209289551f;

orvik::ProgAct openAction(bool blReplace)
{
    return blReplace ? orvik::ProgAct::Replace : orvik::ProgAct::Write;
}

} // namespace

ProgStack::ProgStack(bool blReplace) : _pOutput(std::make_shared<orvik::JobProgressUpdater>(openAction(blReplace))) {}

ProgStack::ProgStack(const std::string& progKey, bool blReplace)
    : _pOutput(std::make_shared<orvik::Progress>(progKey, openAction(blReplace)))
{}

ProgStack::ProgStack(std::shared_ptr<orvik::Progress> pOutput, float beginPercent, float scopePercent)
    : _pOutput(std::move(pOutput)), _beginPercent(beginPercent), _scopePercent(scopePercent)
{}

// With begin 0.5, scope 0.2 and 3 of 4 jobs done, this is (0.5 + 0.75 * 0.2) * 100 = 65. A total
// of 0 gives the start of the slice, and the cap absorbs float sums just above 100.
float ProgStack::_currentPercent() const
{
    const float fraction = _totJob == 0 ? 0.0f : static_cast<float>(_doneJob) / static_cast<float>(_totJob);
    return std::min(100.0f, (_beginPercent + fraction * _scopePercent) * 100.0f);
}

void ProgStack::_publish() const
{
    _pOutput->update(_stage, _currentPercent());
}

void ProgStack::begin(uint32_t stage, uint64_t totJob, uint64_t updatePeriod)
{
    if (_subPercentage > 0.0f) {
        ORVIK_THROW(DedupException, "progress was already dispatch()");
    }
    // end() leaves _blJob set, so a level can count one run of jobs in its life.
    if (_blJob || _doneJob != 0) {
        ORVIK_THROW(DedupException, "double begin()");
    }
    _stage = stage;
    _totJob = totJob;
    _updatePeriod = updatePeriod;
    _blJob = true;
    // A period of 0 turns off publishing in begin(), step() and end(); the counts are still
    // checked.
    if (_updatePeriod != 0) {
        _publish();
    }
}

void ProgStack::step(uint64_t n)
{
    if (!_blJob) {
        ORVIK_THROW(DedupException, "step() without begin()");
    }
    // Compared without forming the sum, which could wrap.
    if (n > _totJob - _doneJob) {
        ORVIK_THROW(DedupException, "done job[%lu] exceeds total job[%lu]", _doneJob + n, _totJob);
    }
    _doneJob += n;
    _updateBuffer += n;
    if (_updatePeriod != 0 && _updateBuffer >= _updatePeriod) {
        _publish();
        // The remainder is carried over: with a period of 10 and 8 buffered, step(25) makes 33,
        // publishes once and keeps 3.
        _updateBuffer %= _updatePeriod;
    }
}

void ProgStack::end(bool blIgnore)
{
    if (!_blJob) {
        ORVIK_THROW(DedupException, "end() without begin()");
    }
    if (blIgnore) {
        _doneJob = _totJob;
    } else if (_doneJob != _totJob) {
        ORVIK_THROW(DedupException, "some jobs remain unfinished[%lu/%lu]", _doneJob, _totJob);
    }
    if (_updatePeriod != 0) {
        _publish();
    }
}

ProgStack ProgStack::dispatch(float percentage)
{
    if (percentage == 0.0f) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid percentage 0");
    }
    if (_subPercentage + percentage > MaxSubPercentage) {
        ORVIK_THROW(DedupException, "percentage out of range[%.1f][%.1f]", static_cast<double>(_subPercentage),
                    static_cast<double>(percentage));
    }
    _publish();
    if (_blJob) {
        ORVIK_THROW(DedupException, "progress was already begin()");
    }
    // The percentage is relative to this level's slice. With begin 0.5, scope 0.4 and 25 already
    // given away, dispatch(50) yields begin 0.6 and scope 0.2, which is 60 to 80 percent overall.
    // _subPercentage grows afterwards, since the child starts at the old sum.
    ProgStack child(_pOutput, _beginPercent + _subPercentage / 100.0f * _scopePercent,
                    percentage / 100.0f * _scopePercent);
    _subPercentage += percentage;
    return child;
}

std::unique_ptr<ProgStack> ProgStack::dispatchPtr(float percentage)
{
    return std::make_unique<ProgStack>(dispatch(percentage));
}

void ProgStack::updateUint64Attr1(uint64_t attr) const
{
    _pOutput->updateUint64Attr1(attr);
}

void ProgStack::updateUint64Attr2(uint64_t attr) const
{
    _pOutput->updateUint64Attr2(attr);
}

std::pair<uint32_t, float> ProgStack::get() const
{
    const auto record = _pOutput->get();
    return {std::get<1>(record), std::get<2>(record)};
}

} // namespace DedupEngine
