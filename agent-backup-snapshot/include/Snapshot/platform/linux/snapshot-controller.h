// The snapshot tool's records of one volume snapshot and of a snapshot set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Snapshot {

// One volume snapshot as the tool keeps it.
class Snapshot {
public:
    void Clear();
    // Multi-line text for logs.
    std::string ToString() const;
    // {"source": "<source>", "error_code": "<hex>"}
    std::string ToErrorMsg() const;

    std::string id;
    std::string set_id;
    std::string source;
    std::string device_name;
    std::string shadow_path;
    std::string mount_path;
    std::string provider_id;
    std::string error_reason;
    std::string writers_metadata;
    int32_t time_offset = 0;
    int64_t error_code = 0;
    int64_t create_time = 0;
    int64_t attribute = 0;
};

// The error code as lower-case hexadecimal of its 64-bit two's complement.
std::string errorCodeText(int64_t error_code);

class SnapshotControllerImpl {};

// The tool's only road to the snapshot driver loader.
class SnapshotController {
public:
    SnapshotController();
    SnapshotController(const SnapshotController&);
    SnapshotController& operator=(const SnapshotController&) = delete;
    virtual ~SnapshotController();

    virtual void SetSnapshotAttr(bool with_writer, bool files_not_to_snapshot);
    // The driver's doneSnapshot answered 0.
    virtual bool TransitionSnapshot(const std::string& snapshot_id);
    // Starts one snapshot per entry, in key order; always true.
    virtual bool TakeSnapshot(std::map<std::string, Snapshot>& snapshots);
    virtual bool DeleteSnapshot(const std::string& snapshot_id, const std::string& mount_path);
    // The snapshot device of the id; "" when the driver does not know it.
    virtual std::string GetSnapshotPath(const std::string& snapshot_id);

private:
    std::unique_ptr<SnapshotControllerImpl> m_impl;
};

} // namespace Snapshot
