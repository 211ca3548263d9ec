// The history store under the writer fault table. The plug-in opens SQLite by hand; its file layer here is the
// core's durable one, which only lets the table see each write, sync and removal.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_database.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "zelmsnap/snapshot-history-db.h"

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

// Each write records the next snapshot of one device; a reader sees the newest one's content.
TEST_F(HistoryPowerCutTest, ARecordedSnapshotOutlastsACut)
{
    expectDurable({"snapshot history",
                   [&](const std::string& content) {
                       withStore([&] {
                           SnapshotHistory record;
                           record.bdev = "/dev/sdb1";
                           // Unique also when a write of the same content survived in a cut child.
                           record.snapshot_id = content + "#" + std::to_string(std::random_device()());
                           record.cow_path = "/.zelmsnap_data/1_" + content;
                           record.minor = 0;
                           return SnapshotHistoryDB::addSnapshotHistory(record);
                       });
                   },
                   [&] {
                       SnapshotHistory last;
                       withStore(
                           [&] { return SnapshotHistoryDB::getLastSnapshotHistoryByBlockDevice("/dev/sdb1", last); });
                       return last.snapshot_id.substr(0, last.snapshot_id.rfind('#'));
                   },
                   [&] { return palisor::testing::namesIn(dir.path(), {"history.sqlite"}); }});
}

} // namespace
} // namespace zelmsnap
