// A running job's progress, published to other processes through a 28-byte record in named shared
// memory: one writer, any number of readers, no lock. The record (little-endian, packed):
//   0 magic "pRog" | 4 stage u32 | 8 percent f32 | 12 attribute 1 u64 | 20 attribute 2 u64
// Callers of get() and _getAttr() include "jobqueue.pb.h" for ProgressAttr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

namespace DedupEngine::Grpc::Backup::JobQueue {
class ProgressAttr;
}

namespace orvik {

class ScopedSharedMem;

enum class ProgAct : uint32_t {
    Read = 0,    // read-only; the record must exist
    Write = 1,   // creates a fresh record; refused while a crashed creator's working file is left
    Replace = 2, // creates a fresh record whatever is left
};

class Progress {
public:
    static constexpr size_t PROG_SIZE = 28;
    static constexpr size_t OFF_MAGIC = 0;
    static constexpr size_t OFF_STAGE = 4;
    static constexpr size_t OFF_PERCENT = 8;
    static constexpr size_t OFF_UINT64ATTR1 = 12;
    static constexpr size_t OFF_UINT64ATTR2 = 20;
    static constexpr char PROG_MAGIC[4] = {'p', 'R', 'o', 'g'};

    using ProgressAttr = DedupEngine::Grpc::Backup::JobQueue::ProgressAttr;

    // Write and Replace publish a valid record at once: all zeros, then the magic.
    Progress(const std::string& progKey, ProgAct act);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // A writer clears the record, so readers still mapping it see it as gone, and removes it.
    virtual ~Progress();

    // Stores the stage, then the percent.
    void update(uint32_t stage, float percent) const;
    void updateUint64Attr1(uint64_t attr) const;
    void updateUint64Attr2(uint64_t attr) const;

    // (valid, stage, percent, attributes); (false, 0, 0.0, empty) while no writer has the record.
    std::tuple<bool, uint32_t, float, ProgressAttr> get() const;
    ProgressAttr _getAttr() const;

private:
    bool _hasMagic() const;
    void _store(size_t offset, const void* value, size_t size) const;
    void _load(size_t offset, void* value, size_t size) const;

    const std::string _progKey;
    const std::unique_ptr<ScopedSharedMem> _pMem;
};

// The Progress record that the service chose for this job process, named by "ORVIK_JOB_PROG_KEY".
class JobProgressUpdater : public Progress {
public:
    static const std::string JobProgressEnvKey;

    explicit JobProgressUpdater(ProgAct act);

    static std::string _GetProgressKey();
};

} // namespace orvik
