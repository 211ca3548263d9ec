// The request and response records of the worker protocol. Each `serialize` lists the members in
// their order on the wire; both ends load and save through it.
#pragma once

#include <boost/optional.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/optional.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvik/struct"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-engine/backup/clone_info.h"
#include "zelmdedup-engine/util/data_type.h"
#include "zelmdedup-engine/worker/protocol.h"

namespace boost::serialization {

template <class Archive> void serialize(Archive& ar, orvik::TimeRate& rate, const unsigned int /*version*/)
{
    ar& rate.start;
    ar& rate.rate;
}

} // namespace boost::serialization

namespace DedupAgent::Worker {

struct StageStatistic {
    std::string stageName;
    int jobCountInQueue = 0;
    bool isMemFull = false;
    std::string moduleStatus;
    int busyWorkerCounts = 0;
    int workingCount = 0;
    bool hasJob = false;
    uint64_t nextStageFull = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& stageName;
        ar& jobCountInQueue;
        ar& isMemFull;
        ar& moduleStatus;
        ar& busyWorkerCounts;
        ar& workingCount;
        ar& hasJob;
        ar& nextStageFull;
    }
};

using StageStatisticMap = std::map<std::string, std::list<StageStatistic>>;

namespace RequestCmd {

struct CheckConnectionAccept : Request {
    template <class Archive> void serialize(Archive& /*ar*/, const unsigned int /*version*/) {}
};

struct OpenWorkerStream : Request {
    std::string name;
    std::string rootPath;
    std::string authText;
    std::string cryptoKey;
    std::string encryptedCryptoKey;
    uint32_t pubKeyCrc = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& name;
        ar& rootPath;
        ar& authText;
        ar& cryptoKey;
        ar& encryptedCryptoKey;
        ar& pubKeyCrc;
    }
};

struct CloseWorkerStream : Request {
    bool is_suspended = false;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/) { ar& is_suspended; }
};

struct Open : Request {
    std::string file_path;
    std::string last_file_path;
    bool is_do_resume = false;
    uint64_t extra_flag = 0;
    std::string target_type;
    std::string target_id;
    std::string chain_id;
    std::string progress;
    std::vector<std::pair<uint64_t, uint64_t>> defragments;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& file_path;
        ar& last_file_path;
        ar& is_do_resume;
        ar& extra_flag;
        ar& target_type;
        ar& target_id;
        ar& chain_id;
        ar& progress;
        ar& defragments;
    }
};

struct WriteShm : Request {
    struct DataRecord {
        int64_t offset = 0;
        int64_t len = 0;
        DedupEngine::DataType type = DedupEngine::Data;
        int32_t slotOffset = 0;
        orvik::ChargeInfo::Type chargeType = orvik::ChargeInfo::None;

        template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
        {
            ar& offset;
            ar& len;
            ar& type;
            ar& slotOffset;
            ar& chargeType;
        }
    };

    uint64_t seqId = 0;
    std::vector<DataRecord> records;
    int16_t bufSlotId = -1;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& seqId;
        ar& records;
        ar& bufSlotId;
    }
};

struct WriteClone : Request {
    uint64_t seqId = 0;
    uint64_t offset = 0;
    orvik::ChargeInfo::Type chargeType = orvik::ChargeInfo::None;
    std::string cloneFilePath;
    std::vector<Backup::CloneInfo> cloneInfos;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& seqId;
        ar& offset;
        ar& chargeType;
        ar& cloneFilePath;
        ar& cloneInfos;
    }
};

struct Close : Request {
    int64_t fileSize = 0;
    bool blSuspend = false;
    std::string packedNtfsPreloadOffset;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& fileSize;
        ar& blSuspend;
        ar& packedNtfsPreloadOffset;
    }
};

struct CheckPoint : Request {
    std::string rootPath;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/) { ar& rootPath; }
};

struct Read : Request {
    uint64_t offset = 0;
    uint64_t len = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& offset;
        ar& len;
    }
};

struct GetStatistic : Request {
    template <class Archive> void serialize(Archive& /*ar*/, const unsigned int /*version*/) {}
};

struct CreateBackupSession : Request {
    template <class Archive> void serialize(Archive& /*ar*/, const unsigned int /*version*/) {}
};

struct BackupProgress : Request {
    uint8_t streamId = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/) { ar& streamId; }
};

struct GetDebugStatistic : Request {
    template <class Archive> void serialize(Archive& /*ar*/, const unsigned int /*version*/) {}
};

struct ChangeUploadRate : Request {
    uint8_t streamId = 0;
    std::vector<orvik::TimeRate> timeRates;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& streamId;
        ar& timeRates;
    }
};

} // namespace RequestCmd

namespace ResponseCmd {

// Every response starts with `err`: empty on success, else the JSON error record of the failure.
struct ErrOnly : Response {
    std::string err;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/) { ar& err; }
};

struct CheckConnectionAccept : ErrOnly {};
struct CloseWorkerStream : ErrOnly {};
struct Close : ErrOnly {};
struct Notify : ErrOnly {};
struct CheckPoint : ErrOnly {};
struct ChangeUploadRate : ErrOnly {};

struct OpenWorkerStream : Response {
    std::string err;
    std::string shmName;
    size_t shmSize = 0;
    size_t shmSlotLen = 0;
    std::string readShmName;
    size_t readShmSize = 0;
    uint8_t streamId = 0;
    std::string vyreReadToken;
    std::string repoStreamPath;
    boost::optional<uint64_t> connectionConfigId;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& shmName;
        ar& shmSize;
        ar& shmSlotLen;
        ar& readShmName;
        ar& readShmSize;
        ar& streamId;
        ar& vyreReadToken;
        ar& repoStreamPath;
        ar& connectionConfigId;
    }
};

struct Open : Response {
    std::string err;
    uint64_t fileId = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& fileId;
    }
};

struct WriteShm : Response {
    std::string err;
    uint64_t seqId = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& seqId;
    }
};

struct WriteClone : WriteShm {};

struct Read : Response {
    std::string err;
    std::string result;
    // Local scratch of the reader; never travels.
    std::string _str;

    const char* c_str() const { return _str.c_str(); }

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& result;
    }
};

struct GetStatistic : Response {
    std::string err;
    std::string progress;
    std::vector<std::string> profilings;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& progress;
        ar& profilings;
    }
};

struct CreateBackupSession : Response {
    std::string err;
    std::string sockPath;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& sockPath;
    }
};

struct BackupProgress : Response {
    std::string err;
    std::string progress;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& progress;
    }
};

struct GetDebugStatistic : Response {
    std::string err;
    StageStatisticMap stages;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& err;
        ar& stages;
    }
};

} // namespace ResponseCmd

} // namespace DedupAgent::Worker
