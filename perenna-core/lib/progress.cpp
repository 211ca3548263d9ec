#include "orvik/progress.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <bit>
#include <cstring>

#include "jobqueue.pb.h"
#include "orvik/env.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_shm.h"

namespace orvik {

namespace {

constexpr mode_t ProgressFileMode = 0600;

std::unique_ptr<ScopedSharedMem> openRecord(const std::string& progKey, ProgAct act)
{
    int oflag = 0;
    int prot = PROT_READ | PROT_WRITE;
    switch (act) {
    case ProgAct::Read:
        oflag = O_RDONLY;
        prot = PROT_READ;
        break;
    case ProgAct::Write:
        oflag = O_RDWR | O_CREAT | O_EXCL;
        break;
    case ProgAct::Replace:
        oflag = O_RDWR | O_CREAT | O_TRUNC;
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid progress action[%u]", static_cast<unsigned>(act));
    }
    return std::make_unique<ScopedSharedMem>(progKey, oflag, ProgressFileMode, Progress::PROG_SIZE, prot, MAP_SHARED,
                                             0);
}

} // namespace

Progress::Progress(const std::string& progKey, ProgAct act) : _progKey(progKey), _pMem(openRecord(progKey, act))
{
    if (act != ProgAct::Read) {
        _pMem->bzero();
        _store(OFF_MAGIC, PROG_MAGIC, sizeof PROG_MAGIC);
    }
}

Progress::~Progress()
{
    if (_pMem->isReadOnly()) {
        return;
    }
    try {
        _pMem->bzero();
    } catch (...) {
        ORVIK_LOG_ERROR("failed to destruct progress");
    }
}

void Progress::_store(size_t offset, const void* value, size_t size) const
{
    std::memcpy(static_cast<char*>(_pMem->get()) + offset, value, size);
}

void Progress::_load(size_t offset, void* value, size_t size) const
{
    std::memcpy(value, static_cast<const char*>(_pMem->cget()) + offset, size);
}

bool Progress::_hasMagic() const
{
    char magic[sizeof PROG_MAGIC];
    _load(OFF_MAGIC, magic, sizeof magic);
    return std::memcmp(magic, PROG_MAGIC, sizeof magic) == 0;
}

void Progress::update(uint32_t stage, float percent) const
{
    const uint32_t storedStage = htole32(stage);
    const uint32_t storedPercent = htole32(std::bit_cast<uint32_t>(percent));
    _store(OFF_STAGE, &storedStage, sizeof storedStage);
    _store(OFF_PERCENT, &storedPercent, sizeof storedPercent);
}

void Progress::updateUint64Attr1(uint64_t attr) const
{
    const uint64_t stored = htole64(attr);
    _store(OFF_UINT64ATTR1, &stored, sizeof stored);
}

void Progress::updateUint64Attr2(uint64_t attr) const
{
    const uint64_t stored = htole64(attr);
    _store(OFF_UINT64ATTR2, &stored, sizeof stored);
}

Progress::ProgressAttr Progress::_getAttr() const
{
    ProgressAttr attr;
    if (!_hasMagic()) {
        return attr;
    }
    uint64_t attr1 = 0;
    uint64_t attr2 = 0;
    _load(OFF_UINT64ATTR1, &attr1, sizeof attr1);
    _load(OFF_UINT64ATTR2, &attr2, sizeof attr2);
    attr.set_uint64_attr1(le64toh(attr1));
    attr.set_uint64_attr2(le64toh(attr2));
    return attr;
}

std::tuple<bool, uint32_t, float, Progress::ProgressAttr> Progress::get() const
{
    if (!_hasMagic()) {
        return {false, 0, 0.0f, ProgressAttr()};
    }
    uint32_t stage = 0;
    uint32_t percentBits = 0;
    _load(OFF_STAGE, &stage, sizeof stage);
    _load(OFF_PERCENT, &percentBits, sizeof percentBits);
    return {true, le32toh(stage), std::bit_cast<float>(le32toh(percentBits)), _getAttr()};
}

const std::string JobProgressUpdater::JobProgressEnvKey = "ORVIK_JOB_PROG_KEY";

JobProgressUpdater::JobProgressUpdater(ProgAct act) : Progress(_GetProgressKey(), act) {}

std::string JobProgressUpdater::_GetProgressKey()
{
    std::string key = orvik::process::getRequiredEnv(JobProgressEnvKey);
    if (key.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid empty jobProgressKey");
    }
    return key;
}

} // namespace orvik
