// The history store under the writer fault table. The plug-in opens SQLite by hand; its file layer here is the
// core's durable one, which only lets the table see each write, sync and removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/snapshot-history-db.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_database.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"

namespace zelmsnap {
namespace {

class HistoryPowerCutTest
    : public palisor::testing::DurableWritersFixture<orvik::os::setIoFaultHook, orvik::setSleepHook> {
protected:
    void SetUp() override { ASSERT_NE(orvik::durableVfs(true), nullptr); }

    template <typename Body> void withStore(Body&& body)
    {
        if (SnapshotHistoryDB::initialize(path) != 0) {
            throw std::runtime_error("history not opened");
        }
        const int result = body();
        SnapshotHistoryDB::destroy();
        if (result != 0) {
            throw std::runtime_error("history call failed");
        }
    }

    const std::string path = dir / "history.sqlite";
};

SnapshotHistory recordOf(const std::string& content)
{
    SnapshotHistory record;
    record.bdev = "/dev/sdb1";
    // Unique also when a write of the same content survived in a cut child.
    record.snapshot_id = content + "#" + std::to_string(std::random_device()());
    record.cow_path = "/.zelmsnap_data/1_" + record.snapshot_id;
    record.minor = 0;
    return record;
}

std::string contentOf(const SnapshotHistory& record)
{
    return record.snapshot_id.substr(0, record.snapshot_id.rfind('#'));
}

// Each writer commits a content through one of the lifecycle's writes; the reader sees the committed one.
TEST_F(HistoryPowerCutTest, RecordedMarkedAndRemovedSnapshotsOutlastACut)
{
    const auto all = [&] {
        std::vector<SnapshotHistory> records;
        withStore([&] { return SnapshotHistoryDB::getSnapshotHistoryByBlockDevice("/dev/sdb1", records); });
        return records;
    };
    const auto strays = [&] { return palisor::testing::namesIn(dir.path(), {"history.sqlite"}); };
    // The newest record.
    expectDurable({"add",
                   [&](const std::string& content) {
                       withStore([&] { return SnapshotHistoryDB::addSnapshotHistory(recordOf(content)); });
                   },
                   [&] {
                       const auto records = all();
                       return records.empty() ? std::string() : contentOf(records.back());
                   },
                   strays});
    std::filesystem::remove(path);
    // The newest record marked for deletion: a record added but not yet marked leaves the previous one.
    expectPowerCutSafe({"mark to delete",
                        [&](const std::string& content) {
                            const SnapshotHistory record = recordOf(content);
                            withStore([&] { return SnapshotHistoryDB::addSnapshotHistory(record); });
                            withStore([&] { return SnapshotHistoryDB::setSnapshotToBeDeleted(record.snapshot_id); });
                        },
                        [&] {
                            std::string marked;
                            for (const auto& record : all()) {
                                marked = record.to_be_deleted ? contentOf(record) : marked;
                            }
                            return marked;
                        },
                        strays});
    std::filesystem::remove(path);
    // The oldest record: a new one is added, then every older one removed.
    expectPowerCutSafe({"remove",
                        [&](const std::string& content) {
                            const auto before = all();
                            withStore([&] { return SnapshotHistoryDB::addSnapshotHistory(recordOf(content)); });
                            if (!before.empty()) {
                                std::vector<SnapshotHistory> removed;
                                withStore([&] {
                                    return SnapshotHistoryDB::removeSnapshotHistoryAndBeforeBySnapshotId(
                                        before.back().snapshot_id, removed);
                                });
                            }
                        },
                        [&] {
                            const auto records = all();
                            return records.empty() ? std::string() : contentOf(records.front());
                        },
                        strays});
}

} // namespace
} // namespace zelmsnap
