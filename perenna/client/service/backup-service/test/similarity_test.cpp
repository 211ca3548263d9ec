// Whether the machine is still the one the device row describes: component scores, then real starts on this host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "agent-backup-utils/platform/device-info.h"
#include "components/similarity/similarity.h"
#include "components/similarity/similarity_checker.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/fake_bin.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/cache/store.h"
#include "perenna-client/protocol/connection_info.h"
#include "platform/linux/utilities.h"
#include "system-db/stored_device_info.h"
#include "system-db/system_db.h"

namespace {

using Macs = std::vector<std::string>;

std::shared_ptr<Similarity::Component> same(const std::string& a, const std::string& b)
{
    return std::make_shared<IdenticalComponent>(a, b);
}

// A component that scores 1.0 as soon as the lists have one item in common, whatever their order
// or length. Two empty lists count as equal, but one empty list against a filled one scores 0.0.
std::shared_ptr<Similarity::Component> shared(const Macs& a, const Macs& b)
{
    return std::make_shared<IntersectionComponent>(a, b);
}

TEST(SimilarityTest, Components)
{
    EXPECT_EQ(same("", "")->compare(), 1.0) << "two empty texts are identical";
    EXPECT_EQ(same("a", "A")->compare(), 0.0);
    EXPECT_EQ(shared({}, {})->compare(), 1.0);
    EXPECT_EQ(shared({"A"}, {})->compare(), 0.0);
    EXPECT_EQ(shared({"A", "B", "C"}, {"X", "C"})->compare(), 1.0) << "one shared item anywhere";
    EXPECT_EQ(shared({"A", "B"}, {"C", "D"})->compare(), 0.0);
}

TEST(SimilarityTest, ScoreTable)
{
    // The rows fit a score of matched weight divided by the weight added, which must be greater
    // than 0.5. BIOS alone out of all three gives 0.5 / 1.0, not similar; BIOS without the disk
    // component gives 0.5 / 0.75, about 0.67, similar. A changed BIOS reaches at most 0.5 and so
    // never passes in this table.
    struct Row {
        const char* name;
        bool bios;
        int macs;  // -1 left out, else 0 or 1
        int disks; // -1 left out, else 0 or 1
        bool similar;
    } rows[] = {
        {"all match", true, 1, 1, true},
        {"one of two others", true, 0, 1, true},
        {"none of the others: exactly 0.5", true, 0, 0, false},
        {"bios changed, others match", false, 1, 1, false},
        {"bios and one other", true, 0, -1, true},
        {"bios changed and one other", false, 1, -1, false},
        {"bios only", true, -1, -1, true},
        {"bios only, changed", false, -1, -1, false},
    };
    for (const Row& row : rows) {
        Similarity::Calculator calculator;
        calculator.add(same("bios", row.bios ? "bios" : "other"), 0.5);
        // A component left out adds no weight at all, which differs from one that is added and
        // doesn't match.
        if (row.macs >= 0) {
            calculator.add(shared({"M1"}, {row.macs == 1 ? "M1" : "M2"}), 0.25);
        }
        if (row.disks >= 0) {
            calculator.add(same("disk", row.disks == 1 ? "disk" : "other"), 0.25);
        }
        EXPECT_EQ(calculator.isSimilar(0.5), row.similar) << row.name;
    }
}

// The key joins the identifiers of the group and the volume, found through the names in the device
// path. An unknown group, an unknown volume or a path of another form gives empty text instead of
// an error.
TEST(SimilarityTest, LvmVolumeKey)
{
    VolumeGroup group;
    group.vg_name = "vg0";
    group.vg_uuid = "VGUUID";
    group.lv_list.push_back(LvInfo{"root", "LVUUID", "", 0});
    const std::vector<VolumeGroup> groups{group};
    EXPECT_EQ(getLvmVolumeKey("/dev/vg0/root", groups), "VGUUID_LVUUID");
    EXPECT_EQ(getLvmVolumeKey("/dev/vg0/home", groups), "");
    EXPECT_EQ(getLvmVolumeKey("/dev/vg1/root", groups), "");
    EXPECT_EQ(getLvmVolumeKey("/dev/sda1", groups), "") << "no volume group part";
}

class SimilarityCheckerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, but TearDown is still called.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the presented host's disks need root";
        }
        ASSERT_EQ(agentbackuputils::DeviceInfo::getInstance().initialize(), 0);
        // The store has to be in place before the connection record is reset, as that record is
        // kept in it.
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        ASSERT_EQ(resetConnectionInfo(getConnectionInfoMutex()), 0) << "no connection stored";
        // A host whose root file system lies on a GPT disk's partition.
        host.addDisk("sda", 64 * 1024 * 1024, "label: gpt\n,,L\n");
        // The partition exists only once the disk has been added, and it can be mounted only once
        // it has a file system, so these three steps keep their order.
        host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        host.mountAt("sda1", "/", "ext4");
    }
    // Takes the in-memory store out of the process-wide service again; this also runs after a
    // skipped or failed SetUp.
    void TearDown() override { Cache::KVService::getInstance().init(nullptr); }

    // Starts from true, so a check that forgets to set its result shows up as a failure wherever
    // false is expected.
    static bool check()
    {
        bool clean = true;
        SimilarityChecker().checkHardwareChange(clean);
        return clean;
    }

    palisor::testing::TempDir dir;
    palisor::testing::DiskHost host;
    palisor::testing::FakeBin lvm{{"vgs", "pvs", "lvs", "vgcfgbackup"}};
};

// Plays several starts in a row over one database. Each step builds on the row the one before left
// behind, so the steps can't be reordered.
TEST_F(SimilarityCheckerTest, StartsOnThisHostAndOnAnotherMachine)
{
    host.run([&] {
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        EXPECT_FALSE(check()) << "first start: nothing to compare";
        StoredDeviceInfo first;
        ASSERT_EQ(SystemDB::getDeviceInfo(first), 0) << "the first start stores the identity";
        const auto& device = agentbackuputils::DeviceInfo::getInstance();
        EXPECT_EQ(first.bios_uuid, device.getUuid());
        EXPECT_EQ(first.mac_addresses, device.getMAC());
        EXPECT_TRUE(first.device_name.empty() && first.agent_version.empty());
        EXPECT_EQ(first.time_offset, 0);

        // A value the checker can't learn from the machine. Finding it again later shows that the
        // row is updated and not built anew.
        first.device_name = "kept";
        ASSERT_EQ(SystemDB::updateDeviceInfo(first), 0);
        EXPECT_FALSE(check()) << "second start on the same machine";

        StoredDeviceInfo other = first;
        // Only the BIOS identifier differs; the addresses and the disk still match, and yet this
        // counts as another machine.
        other.bios_uuid = "another-bios-uuid";
        ASSERT_EQ(SystemDB::updateDeviceInfo(other), 0);
        EXPECT_FALSE(check()) << "changed, but no connection is stored";
        StoredDeviceInfo rewritten;
        ASSERT_EQ(SystemDB::getDeviceInfo(rewritten), 0);
        EXPECT_EQ(rewritten.bios_uuid, device.getUuid()) << "the row follows the machine";
        EXPECT_EQ(rewritten.device_name, "kept");

        ConnectionInfo connection;
        connection.device_id = 9;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo{}), 0);
        // The check before this one rewrote the row to match the machine, so the foreign
        // identifier has to be stored again to produce a second change.
        ASSERT_EQ(SystemDB::updateDeviceInfo(other), 0);
        EXPECT_TRUE(check()) << "changed with a stored connection: clean it";
        // Uses the record read after the first start, as the later ones were altered by the test.
        EXPECT_FALSE(first.disk_uuid.empty()) << "the GPT disk's label identifier";
        // Closed inside the presented host, where it was opened, and before the temporary
        // directory is removed.
        SystemDB::deinitialize();
    });
}

} // namespace
