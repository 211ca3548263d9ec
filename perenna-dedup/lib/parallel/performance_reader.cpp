#include <fcntl.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "parallel/shm_access.h"
#include "zelmdedup-engine/parallel/performance_records.h"

namespace DedupAgent::Parallel {

namespace {

// The region of a repository, mapped read-only for one call.
class RegionView {
public:
    explicit RegionView(const orvik::Path& repoRoot)
        : _shm(get_shm_name(repoRoot), O_RDONLY, 0600, PERFORMANCE_SHM_SIZE, PROT_READ, MAP_SHARED, 0)
    {}

    const PerformanceHead& head() const { return *static_cast<const PerformanceHead*>(_shm.cget()); }
    const StreamSlot& slot(size_t id) const
    {
        return *reinterpret_cast<const StreamSlot*>(static_cast<const char*>(_shm.cget()) + sizeof(PerformanceHead) +
                                                    SLOT_SIZE * id);
    }

private:
    orvik::ScopedSharedMem _shm;
};

constexpr const char* UnknownText = "unknown";

// end - start in whole microseconds (truncated); none when the difference overflows.
std::optional<int64_t> microsBetween(TimePoint end, TimePoint start)
{
    int64_t nanos = 0;
    if (__builtin_sub_overflow(end.time_since_epoch().count(), start.time_since_epoch().count(), &nanos)) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(TimePoint::duration(nanos)).count();
}

// Idle time up to `endTime`: the finished periods and the running one.
std::optional<int64_t> idleUntil(TimePoint endTime, const ShmRecord& record)
{
    const uint64_t finished = loadField(&record.idleDuration);
    if (finished > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    const uint64_t idleBegin = loadField(&record.idleBegin);
    if (idleBegin == 0) {
        return static_cast<int64_t>(finished);
    }
    const std::optional<TimePoint> begin = fromMicroseconds(idleBegin);
    const std::optional<int64_t> running = begin ? microsBetween(endTime, *begin) : std::nullopt;
    int64_t idle = 0;
    if (!running || __builtin_add_overflow(static_cast<int64_t>(finished), *running, &idle)) {
        return std::nullopt;
    }
    return idle;
}

// A speed that the record's times cannot give: every figure unknown.
ModuleSpeedInfo unknownSpeed()
{
    constexpr double Unknown = std::numeric_limits<double>::quiet_NaN();
    return ModuleSpeedInfo{Unknown, Unknown, Unknown, 0};
}

bool isBufferingStage(ModuleType type)
{
    switch (type) {
    case ModuleType::BUFFERING:
    case ModuleType::BUFFERING_FILE_JOB:
    case ModuleType::BUFFERING_COMPRESS:
    case ModuleType::BUFFERING_ENCRYPT:
    case ModuleType::BUFFERING_UPLOAD:
        return true;
    default:
        return false;
    }
}

std::string toUnit(double value, const char* const (&units)[5], double factor, int precision)
{
    if (!std::isfinite(value)) {
        return UnknownText;
    }
    for (const char* unit : units) {
        if (!(value > factor)) {
            return shortenPrecision(value, precision) + " " + unit;
        }
        value /= factor;
    }
    return "";
}

[[noreturn]] void badModule(ModuleType modId)
{
    ORVIK_THROW(orvik::exception::Exception, "bad module id [%d]", static_cast<int>(modId));
}

} // namespace

const char* const PerformanceRecord::COLUMNS[] = {"job waiting", "done bytes", "throughput", nullptr};
const char* const PerformanceRecord::DETAIL_COLUMNS[] = {"job waiting", "done bytes", "throughput",
                                                         "avg speed",   "idle time",  nullptr};

std::string get_shm_name(const orvik::Path& rootPath)
{
    return "bkp-dedup-engine-speed" + orvik::getMD5Hex(rootPath.str()) + "_";
}

ModuleSpeedInfo calculate_speed(TimePoint startTime, TimePoint endTime, uint64_t bytes, const ShmRecord* prec,
                                int /*modId*/)
{
    // The times come from a region that any writer may have left in any state.
    const std::optional<int64_t> elapsed = microsBetween(endTime, startTime);
    const std::optional<int64_t> idle = idleUntil(endTime, *prec);
    int64_t working = 0;
    if (!elapsed || *elapsed < 0 || !idle || __builtin_sub_overflow(*elapsed, *idle, &working)) {
        return unknownSpeed();
    }
    ModuleSpeedInfo info;
    info.totalTime = static_cast<double>(*elapsed) / 1000000;
    if (working > 0) {
        info.runTime = static_cast<double>(working) / 1000000;
        info.jobCounts = loadField(&prec->jobCounts);
        info.speed = static_cast<double>(bytes) / info.runTime;
    }
    return info;
}

std::map<ModuleType, ModuleSpeedInfo> loadSpeed(const orvik::Path& repoRoot, int streamId)
{
    const RegionView region(repoRoot);
    if (streamId < 0 || static_cast<size_t>(streamId) >= MAX_STREAM_SLOTS ||
        !region.slot(static_cast<size_t>(streamId)).head.inUse()) {
        ORVIK_THROW(orvik::exception::NotFound, "[%s] not found stream id[%d]'s speed record", repoRoot.c_str(),
                    streamId);
    }
    const StreamSlot& slot = region.slot(static_cast<size_t>(streamId));
    std::map<ModuleType, ModuleSpeedInfo> speeds;
    for (size_t m = 0; m < MODULE_RECORDS; ++m) {
        const ShmRecord& record = slot.records[m];
        speeds[static_cast<ModuleType>(m)] =
            calculate_speed(slot.head.getStartTime(), std::chrono::steady_clock::now(),
                            loadField(&record.doneChunkBytes), &record, static_cast<int>(m));
    }
    return speeds;
}

std::pair<BackupFileMode, orvik::AuthInfo::AuthType> getPerformanceHeader(const orvik::Path& repoRoot)
{
    const RegionView region(repoRoot);
    return {static_cast<BackupFileMode>(region.head().backupMode),
            static_cast<orvik::AuthInfo::AuthType>(region.head().authType)};
}

std::vector<StreamPerformanceRecord> loadPerformanceRecord(const orvik::Path& repoRoot, LastRecord& lastRec,
                                                           const std::list<ModuleType>& moduleTypes)
{
    const RegionView region(repoRoot);
    const TimePoint now = std::chrono::steady_clock::now();
    const double secondsSinceLast = static_cast<double>(countDuration(now, lastRec.startTime)) / 1000000;
    std::vector<StreamPerformanceRecord> result;
    for (size_t id = 0; id < MAX_STREAM_SLOTS; ++id) {
        const StreamSlot& slot = region.slot(id);
        StreamPerformanceRecord& last = lastRec.streams[id];
        if (!slot.head.inUse()) {
            last = StreamPerformanceRecord{};
            continue;
        }
        StreamPerformanceRecord current;
        std::memcpy(current.streamInfo.name, slot.head.name, SIZE_STREAM_NAME);
        current.streamInfo.startTime = loadField(&slot.head.startTime);
        // A slot reset for a new stream since the last sample starts over.
        const bool sameStream = !last.records.empty() && last.streamInfo.startTime == current.streamInfo.startTime;
        size_t index = 0;
        for (ModuleType type : moduleTypes) {
            const ShmRecord& shm = slot.records[static_cast<size_t>(type)];
            PerformanceRecord record;
            record.modType = type;
            record.bytes = loadField(&shm.doneChunkBytes);
            record.speed =
                calculate_speed(slot.head.getStartTime(), now, record.bytes, &shm, static_cast<int>(type)).speed;
            if (sameStream && index < last.records.size() && secondsSinceLast > 0 &&
                record.bytes >= last.records[index].bytes) {
                record.throughput = static_cast<double>(record.bytes - last.records[index].bytes) / secondsSinceLast;
            }
            const uint64_t waiting = loadField(&shm.jobCounts);
            record.jobWaiting = type == ModuleType::WRITE_DATA && waiting > 0 ? waiting - 1 : waiting;
            record.idle = loadField(&shm.idleDuration) / 1000000;
            current.records.push_back(record);
            ++index;
        }
        last = current;
        result.push_back(std::move(current));
    }
    lastRec.startTime = now;
    return result;
}

std::string shortenPrecision(double num, int precision)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", precision, num);
    return text;
}

std::string toByteUnit(double bytes)
{
    static const char* const Units[5] = {"B", "KB", "MB", "GB", "TB"};
    return toUnit(bytes, Units, 1024, 2);
}

std::string toChunkUnit(double counts)
{
    static const char* const Units[5] = {"C", "KC", "MC", "GC", "TC"};
    return toUnit(counts, Units, 1000, 0);
}

std::string strUnit(ModuleType modId, double val)
{
    if (modId == ModuleType::MAX) {
        badModule(modId);
    }
    return isBufferingStage(modId) ? toChunkUnit(val) : toByteUnit(val);
}

std::string strRatio(const ModuleSpeedInfo& val)
{
    if (!std::isfinite(val.totalTime)) {
        return UnknownText;
    }
    if (val.totalTime == 0) {
        return "0.00";
    }
    return shortenPrecision(100 * val.runTime / val.totalTime, 2);
}

namespace {

std::string perSecond(ModuleType modType, double value)
{
    const std::string text = strUnit(modType, value);
    return std::isfinite(value) ? text + "/sec" : text;
}

} // namespace

std::string PerformanceRecord::getColumnVal(int i) const
{
    switch (i) {
    case 0:
        return std::to_string(jobWaiting);
    case 1:
        return strUnit(modType, static_cast<double>(bytes));
    case 2:
        return perSecond(modType, throughput);
    case 3:
        return perSecond(modType, speed);
    case 4:
        return std::to_string(idle);
    default:
        return "error";
    }
}

} // namespace DedupAgent::Parallel
