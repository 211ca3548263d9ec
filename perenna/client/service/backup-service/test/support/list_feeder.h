// Records of a test pipeline, and its first stage: admits and hands on copies of the given records, in order. A
// copy the pipeline refuses is freed at once and ends the stage.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "perenna-client/base/pobject.h"
#include "pipeline_manager.h"

inline void deleteRecord(void* object)
{
    delete static_cast<PObject*>(object);
}

// A block record of the image; non-empty `bytes` are its data.
inline PObject blockRecord(const std::string& image, uint64_t offset, uint64_t length, bool used, bool changed,
                           const std::string& bytes = "")
{
    PObject record;
    record["image_uuid"] = image;
    record["offset"] = offset;
    record["length"] = length;
    record["used"] = used;
    record["changed"] = changed;
    if (!bytes.empty()) {
        record["buffer"].binary().assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    return record;
}

class ListFeeder : public PipelineWorker {
public:
    // `release` frees a record; the pipeline calls it for every admitted one.
    explicit ListFeeder(std::vector<PObject> records, void (*release)(void*) = deleteRecord)
        : records(std::move(records)), release(release)
    {}
    void run() override
    {
        for (const PObject& record : records) {
            auto* copy = new PObject(record);
            if (!m_manager->push(copy, release)) {
                release(copy);
                return;
            }
            handover(copy);
        }
    }
    const std::vector<PObject> records;
    void (*const release)(void*);
};
