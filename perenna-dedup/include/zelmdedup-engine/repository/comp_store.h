// Parallel walks over composition records: every worker of the pool owns one CompStore, a reader
// it keeps open across consecutive records of the same composition.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/threads/worker_pool.h"
#include "zelmdedup-engine/repository/composition_format.h"
#include "zelmdedup-engine/repository/composition_read.h"
#include "zelmdedup-engine/workflow/progress.h"

namespace DedupEngine {

class IoHelper;

class CompStore {
public:
    CompStore(const orvik::Path& compPath, std::shared_ptr<IoHelper> ioHelper)
        : _compPath(compPath), _ioHelper(std::move(ioHelper))
    {}

    // A sequential, CRC-checking reader prepared at the record of `addr`.
    CompositionRead& prepare(const CompAddress& addr)
    {
        if (!_pComp || _pComp->getStreamID() != addr.streamID || _pComp->getSessID() != addr.sessionID) {
            auto reader =
                std::make_unique<CompositionRead>(_compPath, addr.streamID, addr.sessionID, false, true, _ioHelper);
            _pComp = std::move(reader);
        }
        _pComp->prepare(addr.offset);
        return *_pComp;
    }

private:
    const orvik::Path _compPath;
    const std::shared_ptr<IoHelper> _ioHelper;
    std::unique_ptr<CompositionRead> _pComp;
};

// Steps a progress stack shared by the workers.
struct ProgStackGuard {
    explicit ProgStackGuard(ProgStack& stack) : prog(stack) {}

    void step()
    {
        const std::lock_guard guard(lock);
        prog.step();
    }

    // Guards the progress stack.
    std::mutex lock;
    ProgStack& prog;
};

// Runs `execFunc` on many addresses in parallel; a job that throws stops the walk and its error
// comes back from finish().
template <typename JOB = CompAddress> class CompositionExecuteTemplate {
public:
    using ExecFunc = std::function<void(CompStore&, const JOB&)>;
    static constexpr size_t QUEUE_SIZE = 1024;

    CompositionExecuteTemplate(const orvik::Path& compPath, uint32_t threadNum,
                               const std::shared_ptr<IoHelper>& ioHelper, ExecFunc execFunc,
                               ProgStack* progStack = nullptr)
        : _pProg(progStack ? std::make_unique<ProgStackGuard>(*progStack) : nullptr),
          _wp(threadNum, QUEUE_SIZE, _worker(std::move(execFunc)), _stores(compPath, threadNum, ioHelper),
              orvik::NoTimeLimit, nullptr, false)
    {}

    void exec(const JOB& addr) { _wp.exec(addr); }
    void finish() { _wp.join(); }
    void cancel() { _wp.cancel(); }

private:
    using Pool = orvik::WorkerPoolAdv<JOB, CompStore>;

    static std::list<std::unique_ptr<CompStore>> _stores(const orvik::Path& compPath, uint32_t threadNum,
                                                         const std::shared_ptr<IoHelper>& ioHelper)
    {
        std::list<std::unique_ptr<CompStore>> stores;
        for (uint32_t i = 0; i < threadNum; ++i) {
            stores.push_back(std::make_unique<CompStore>(compPath, ioHelper));
        }
        return stores;
    }

    typename Pool::Func _worker(ExecFunc execFunc)
    {
        return [this, execFunc = std::move(execFunc)](JOB&& addr, CompStore* store, int) {
            if (store == nullptr) {
                ORVIK_THROW(orvik::exception::InvalidArgument, "Empty store");
            }
            execFunc(*store, addr);
            if (_pProg) {
                _pProg->step();
            }
        };
    }

    std::unique_ptr<ProgStackGuard> _pProg;
    Pool _wp;
};

} // namespace DedupEngine
