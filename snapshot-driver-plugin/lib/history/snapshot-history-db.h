// The plug-in's SQLite history of the snapshots it took.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace zelmsnap {

// One snapshot of a tracked block device.
struct SnapshotHistory {
    SnapshotHistory() { clear(); }
    void clear();

    std::string bdev;
    std::string snapshot_id;
    std::string base_snapshot_id;
    std::string cow_path;
    bool to_be_deleted = false;
    int minor = -1;
};

// The plug-in's SQLite history of every snapshot; one connection per process. Every operation holds
// the store's mutex for its whole duration and answers 0, or -1 on failure. Caller text is bound as
// statement parameters, never spliced into SQL.
class SnapshotHistoryDB {
public:
    static int initialize(const std::string& path);
    static void destroy();

    static int addSnapshotHistory(const SnapshotHistory& record);
    // Leaves `record` untouched when no row has the id.
    static int getSnapshotHistoryBySnapshotId(const std::string& snapshot_id, SnapshotHistory& record);
    static int getLastSnapshotHistoryByBlockDevice(const std::string& bdev, SnapshotHistory& record);
    static int getSnapshotHistoryByBlockDevice(const std::string& bdev, std::vector<SnapshotHistory>& records);
    static int getSnapshotHistorys(std::vector<SnapshotHistory>& records);
    // Rows up to the row of `from` on its device (when given), from the row of `to` on (when given).
    static int getSnapshotHistoryRange(const std::string& from, const std::string& to,
                                       std::vector<SnapshotHistory>& records);
    // Marked rows of the id's device, newest first.
    static int getRelatedToBeDeletedSnapshot(const std::string& snapshot_id, std::vector<SnapshotHistory>& records);
    static int setSnapshotToBeDeleted(const std::string& snapshot_id);
    static int hasAlivePreviousSnapshot(const std::string& snapshot_id, bool& has_alive);
    // Reads, then deletes, the row of the id and every older row of its device.
    static int removeSnapshotHistoryAndBeforeBySnapshotId(const std::string& snapshot_id,
                                                          std::vector<SnapshotHistory>& removed);
    // The number of rows of the device, or -1.
    static int countSnapshotHistoryByBlockDevice(const std::string& bdev);
    // The lowest minor 0..254 that no row uses, or -1.
    static int getFreeMinor();

private:
    static sqlite3* m_db;
    static std::string m_db_path;
    // Held for the whole of every operation on the one connection.
    static std::mutex m_mutex;
};

} // namespace zelmsnap
