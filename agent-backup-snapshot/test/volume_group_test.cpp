/*
 * Tests how volume groups are scanned, backed up and converted to and from JSON. Most tests
 * replace the LVM tools with a FakeBin that gives fixed reports and records its calls, so both the
 * resulting list and the commands run can be checked. The JSON test works on plain objects, and
 * the last test drives the real tools over loop devices. A scan asks vgs, pvs and lvs, joins their
 * reports by group name, and then captures metadata through a temporary file.
 */
#include <Volume-Info-Manager/platform/linux/volume-group.h>

#include <agent-backup-utils/crypto-util.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/command.h>
#include <palisor/testing/fake_bin.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/loop_device.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using palisor::testing::FakeBin;
using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

// Reports as lvm2 2.03 writes them: vg0 has two physical and two logical volumes, vg1 one physical
// volume and none logical.
constexpr const char* kVgsReport = R"({
      "report": [
          {
              "vg": [
                  {"vg_name":"vg0", "vg_uuid":"F2vJTW-99IA-WrjI-0lXp-9Pxn-1Abe-JBCVPX", "vg_extent_size":"4194304", "vg_mda_size":"1044480", "vg_size":"8594128896"},
                  {"vg_name":"vg1", "vg_uuid":"qup11h-9x4Y-JzwX-WJKs-mLzU-QUKY-zw0c5s", "vg_extent_size":"", "vg_mda_size":"1044480", "vg_size":"62914560"}
              ]
          }
      ]
  })";
// The volumes of vg0 are not adjacent, so the join cannot rely on order. The last one has an empty
// group name and must end up in no group.
constexpr const char* kPvsReport = R"({
      "report": [
          {
              "pv": [
                  {"pv_name":"/dev/sdb1", "pv_uuid":"pv-b1", "pv_size":"4297064448", "vg_name":"vg0"},
                  {"pv_name":"/dev/sdd", "pv_uuid":"pv-d", "pv_size":"62914560", "vg_name":"vg1"},
                  {"pv_name":"/dev/sdc", "pv_uuid":"pv-c", "pv_size":"4297064448", "vg_name":"vg0"},
                  {"pv_name":"/dev/sde", "pv_uuid":"pv-e", "pv_size":"1048576", "vg_name":""}
              ]
          }
      ]
  })";
constexpr const char* kLvsReport = R"({
      "report": [
          {
              "lv": [
                  {"lv_name":"root", "lv_uuid":"lv-root", "lv_size":"4294967296", "vg_name":"vg0"},
                  {"lv_name":"swap", "lv_uuid":"lv-swap", "lv_size":"1073741824", "vg_name":"vg0"}
              ]
          }
      ]
  })";
// A valid report without groups, as opposed to a failing tool or broken output.
constexpr const char* kNoGroups = R"({"report": [{"vg": []}]})";

// The argument after "-f" of a recorded vgcfgbackup call.
std::string backupPathOf(const std::string& call)
{
    // For "vgcfgbackup -f /t/x vg0" the option is found at 11, so the path starts at 15 and ends
    // before the next space. If the path came last, find would return npos and substr would stop
    // at the end of the text.
    const size_t option = call.find(" -f ");
    if (option == std::string::npos) {
        return {};
    }
    const size_t start = option + 4;
    return call.substr(start, call.find(' ', start) - start);
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link left behind would also count as
    // existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// Supplies working LVM tools and a captured log. The vgcfgbackup stub is called with -f, the path
// and the group name, and writes the name and its directory's mode into the file, so a test can
// read both back from the metadata.
class FakeLvmTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        bin.answer("vgs", 0, kVgsReport);
        bin.answer("pvs", 0, kPvsReport);
        bin.answer("lvs", 0, kLvsReport);
        // Writes what it was asked to back up and the mode of the directory it writes into.
        bin.act(
            "vgcfgbackup",
            R"sh(printf 'contents = "Text Format Volume Group" # %s %s\n' "$3" "$(stat -c %a "${2%/*}")" > "$2")sh");
    }

    std::vector<std::string> backupCalls() const
    {
        std::vector<std::string> found;
        for (const std::string& call : bin.calls()) {
            // The trailing space keeps out any command whose name merely begins the same way. The
            // match must be at position 0.
            if (call.rfind("vgcfgbackup ", 0) == 0) {
                found.push_back(call);
            }
        }
        return found;
    }

    CapturedLog log;
    FakeBin bin{{"vgs", "pvs", "lvs", "vgcfgbackup"}};
};

TEST_F(FakeLvmTest, GroupsWithTheirVolumesSizesAndMetadata)
{
    VolumeGroupList list;
    list.initialize();
    const std::vector<VolumeGroup>& groups = list.getList();
    ASSERT_EQ(groups.size(), 2u);

    const VolumeGroup& vg0 = groups[0];
    EXPECT_EQ(vg0.vg_name, "vg0");
    EXPECT_EQ(vg0.vg_uuid, "F2vJTW-99IA-WrjI-0lXp-9Pxn-1Abe-JBCVPX");
    EXPECT_EQ(vg0.extent_size, 4194304);
    EXPECT_EQ(vg0.mda_size, 1044480);
    EXPECT_EQ(vg0.total_size, 8594128896ull);
    // /dev/sdd goes to vg1 and the unassigned /dev/sde to no group, so two remain, in the order of
    // the report.
    ASSERT_EQ(vg0.pv_list.size(), 2u);
    EXPECT_EQ(vg0.pv_list[0].name, "/dev/sdb1");
    EXPECT_EQ(vg0.pv_list[0].uuid, "pv-b1");
    EXPECT_EQ(vg0.pv_list[0].size, 4297064448ull);
    EXPECT_EQ(vg0.pv_list[1].name, "/dev/sdc");
    ASSERT_EQ(vg0.lv_list.size(), 2u);
    EXPECT_EQ(vg0.lv_list[0].name, "root");
    EXPECT_EQ(vg0.lv_list[0].uuid, "lv-root");
    EXPECT_EQ(vg0.lv_list[0].size, 4294967296ull);
    EXPECT_EQ(vg0.lv_list[0].file_system, "");
    EXPECT_EQ(vg0.lv_list[1].name, "swap");
    // Captured in a directory only root can enter.
    EXPECT_EQ(agentbackuputils::Crypto::DecodeBase64(vg0.metadata),
              "contents = \"Text Format Volume Group\" # vg0 700\n");

    const VolumeGroup& vg1 = groups[1];
    EXPECT_EQ(vg1.vg_name, "vg1");
    // An empty extent size is read as 0 with a log entry, and the group is still kept.
    EXPECT_EQ(vg1.extent_size, 0);
    EXPECT_TRUE(log.contains("vg: qup11h-9x4Y-JzwX-WJKs-mLzU-QUKY-zw0c5s vg_extent_size not valid property"));
    ASSERT_EQ(vg1.pv_list.size(), 1u);
    EXPECT_EQ(vg1.pv_list[0].name, "/dev/sdd");
    EXPECT_TRUE(vg1.lv_list.empty());
    EXPECT_EQ(vg1.metadata, "");

    // Only the group with logical volumes is backed up, and nothing is left behind.
    const std::vector<std::string> calls = backupCalls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string path = backupPathOf(calls[0]);
    // The file name joins the group name and the process id, so different groups and processes get
    // different names.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "palisor_lvm_metadata_vg0_" + std::to_string(::getpid()));
    // Both the file and the directory made for it must be gone once the scan returns.
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(parentOf(path)));
    // The lookup compares names as the report gives them. Another path form is not resolved and
    // yields an empty string.
    EXPECT_EQ(getVGNameByPV(groups, "/dev/sdc"), "vg0");
    EXPECT_EQ(getVGNameByPV(groups, "/dev/sdd"), "vg1");
    EXPECT_EQ(getVGNameByPV(groups, "/dev/disk/by-id/ata-1-part1"), "");

    // The scan appends.
    list.initialize();
    // Two groups from the first scan and two from the second. Callers that want a fresh list have
    // to clear it first.
    EXPECT_EQ(list.getList().size(), 4u);
}

TEST_F(FakeLvmTest, FailingBackupLeavesEmptyMetadataAndNoFile)
{
    // Replaces the working stub from SetUp. Only the metadata is lost: both groups must still be
    // listed.
    bin.answer("vgcfgbackup", 5, "", "  Volume group \"vg0\" not found");
    VolumeGroupList list;
    list.initialize();
    ASSERT_EQ(list.getList().size(), 2u);
    EXPECT_EQ(list.getList()[0].metadata, "");
    // The three spaces before "Volume" are one from the log format and two from the tool's own
    // message, which is logged untrimmed.
    EXPECT_TRUE(log.contains("ERR: vgcfgbackup failed (status:5):   Volume group \"vg0\" not found"));
    const std::vector<std::string> calls = backupCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(exists(backupPathOf(calls[0])));
    EXPECT_FALSE(exists(parentOf(backupPathOf(calls[0]))));
}

TEST_F(FakeLvmTest, GroupNamesOutsideLvmCharactersAreNotBackedUp)
{
    // Group names end up in a path and on a command line. These would leave the directory, read as
    // an option, or split a line.
    for (const std::string name : {"../etc", "a/b", "-v", "..", "vg 0", "vg\n0"}) {
        EXPECT_EQ(backupMetadataToContent(name), "") << name;
    }
    EXPECT_EQ(backupMetadataToContent(""), "");
    // No recorded call means the names were refused before the tool was started, not by the tool.
    EXPECT_TRUE(backupCalls().empty());
    // Dot, plus, underscore and an inner dash are allowed, so the check must not be narrowed to
    // letters and digits.
    EXPECT_EQ(backupMetadataToContent("vg.0+_-x"), "contents = \"Text Format Volume Group\" # vg.0+_-x 700\n");
}

TEST_F(FakeLvmTest, ScanFailuresLeaveTheListAsItWas)
{
    struct Case {
        const char* tool;
        int status;
        const char* out;
        const char* message;
    };
    // One case each for a failing exit status, output that is not JSON, a report lacking its "lv"
    // array, and a valid report without groups, which has a message of its own.
    const Case cases[] = {
        {"vgs", 5, "", "lvm_scan fail"},
        {"pvs", 0, "not json", "lvm_scan fail"},
        {"lvs", 0, R"({"report": [{"vg": []}]})", "lvm_scan fail"},
        {"vgs", 0, kNoGroups, "no lvm volume group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // A fresh set of tools for each case starts from good reports, so only the tool under test
        // misbehaves and no earlier bad answer carries over.
        FakeBin tools{{"vgs", "pvs", "lvs", "vgcfgbackup"}};
        tools.answer("vgs", 0, kVgsReport);
        tools.answer("pvs", 0, kPvsReport);
        tools.answer("lvs", 0, kLvsReport);
        tools.answer(c.tool, c.status, c.out);
        VolumeGroupList list;
        // Starting from an empty array gives the list a known JSON form to compare with after the
        // failed scan.
        list.fromJson(Json::Value(Json::arrayValue));
        list.initialize();
        EXPECT_TRUE(list.getList().empty());
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(list.toJson(), Json::Value(Json::arrayValue));
    }
}

TEST(VolumeGroupJson, RoundTripCopiesAndLenientReading)
{
    VolumeGroup group;
    group.vg_name = "vg0";
    group.vg_uuid = "uuid-0";
    group.extent_size = 4194304;
    group.mda_size = 1044480;
    // Larger than 32 bits, as are the volume sizes below, so a narrowing conversion in either
    // direction would be noticed.
    group.total_size = 8594128896ull;
    group.pv_list = {{"/dev/sdb1", "pv-1", 4297064448ull}};
    group.lv_list = {{"root", "lv-1", "ext4", 4294967296ull}};
    group.metadata = "bWV0YQ==";
    const Json::Value json = group.toJson();
    EXPECT_EQ(json["total_size"].asUInt64(), 8594128896ull);
    EXPECT_EQ(json["physical_volumes"][0]["size"].asUInt64(), 4297064448ull);
    EXPECT_EQ(json["logical_volumes"][0]["file_system"].asString(), "ext4");

    VolumeGroup back;
    back.fromJson(json);
    EXPECT_EQ(back.toJson(), json);

    Json::Value no_size = json;
    // A volume without a size still gets its entry, with size 0.
    no_size["physical_volumes"][0].removeMember("size");
    no_size["logical_volumes"][0].removeMember("size");
    VolumeGroup read;
    read.fromJson(no_size);
    EXPECT_EQ(read.pv_list[0].size, 0u);
    EXPECT_EQ(read.lv_list[0].size, 0u);

    VolumeGroup empty;
    // Input that is not an object leaves the group empty instead of failing, and its volume lists
    // are then written as empty arrays, not as null.
    empty.fromJson(Json::Value("not an object"));
    EXPECT_EQ(empty.vg_name, "");
    EXPECT_EQ(empty.toJson()["physical_volumes"], Json::Value(Json::arrayValue));

    // fromJson replaces the list; copies are independent.
    Json::Value one(Json::arrayValue);
    one.append(json);
    VolumeGroupList list;
    list.fromJson(one);
    // Reading twice must still give one group, in contrast to initialize, which appends.
    list.fromJson(one);
    ASSERT_EQ(list.getList().size(), 1u);
    VolumeGroupList copy = list;
    // Changing the copy must not reach the original. The same is checked below for assignment,
    // where clearing the target leaves its source intact.
    copy.getList()[0].lv_list[0].file_system = "xfs";
    EXPECT_EQ(list.getList()[0].lv_list[0].file_system, "ext4");
    VolumeGroupList assigned;
    assigned = copy;
    EXPECT_EQ(assigned.getList()[0].lv_list[0].file_system, "xfs");
    assigned.clear();
    EXPECT_EQ(copy.getList().size(), 1u);
    EXPECT_EQ(list.toJson(), one);
}

// The real lvm2 tools over loop physical volumes, in a private mount namespace so that their
// backup files stay out of the machine's /etc/lvm.
TEST(RealLvm, GroupsOfLoopPhysicalVolumes)
{
    palisor::testing::runInPrivateMounts({"/etc/lvm/backup", "/run/lvm"}, [] {
        // The directory is declared before the loop devices and so destroyed after them, which
        // keeps the backing files in place until the devices are released.
        palisor::testing::TempDir dir;
        palisor::testing::makeSparseFile(dir / "pv0.img", 64u << 20);
        palisor::testing::makeSparseFile(dir / "pv1.img", 64u << 20);
        palisor::testing::LoopDevice pv0(dir / "pv0.img");
        palisor::testing::LoopDevice pv1(dir / "pv1.img");
        // The process id keeps these names apart from those of a parallel run and from the
        // machine's own groups.
        const std::string vg0 = "palisortest" + std::to_string(::getpid()) + "a";
        const std::string vg1 = "palisortest" + std::to_string(::getpid()) + "b";
        using palisor::testing::runCommand;
        if (runCommand({"vgcreate", "-y", vg0, pv0.path()}).status != 0 ||
            runCommand({"vgcreate", "-y", vg1, pv1.path()}).status != 0) {
            // The first group may exist even though the second failed, so both commands run in
            // either case and their status is ignored.
            runCommand({"vgremove", "-f", vg0});
            runCommand({"pvremove", "-y", pv0.path(), pv1.path()});
            GTEST_SKIP() << "lvm2 cannot create volume groups here";
        }
        // The volume is created inactive and without zeroing, since zeroing would need its device
        // node. Failure is remembered instead of ending the test, because the groups can be
        // checked without it.
        const bool with_volume = runCommand({"lvcreate", "-an", "-Zn", "-L", "8M", "-n", "data", vg0}).status == 0;
        VolumeGroupList list;
        list.initialize();
        // The groups are removed before any assertion, so a failing check cannot leave them on the
        // machine. The list keeps its own data and stays usable.
        runCommand({"vgremove", "-f", vg0, vg1});
        runCommand({"pvremove", "-y", pv0.path(), pv1.path()});

        const VolumeGroup* found[2] = {nullptr, nullptr};
        for (const VolumeGroup& group : list.getList()) {
            // The machine may have groups of its own, so the two are picked out by name and the
            // rest is ignored. The pointers refer into list, which is not changed after this.
            found[0] = group.vg_name == vg0 ? &group : found[0];
            found[1] = group.vg_name == vg1 ? &group : found[1];
        }
        ASSERT_NE(found[0], nullptr);
        ASSERT_NE(found[1], nullptr);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(found[i]->pv_list.size(), 1u);
            EXPECT_EQ(found[i]->pv_list[0].name, (i == 0 ? pv0 : pv1).path());
            // 4 MiB is the extent size vgcreate uses when none is given.
            EXPECT_EQ(found[i]->extent_size, 4 << 20);
            EXPECT_GT(found[i]->total_size, 0u);
            EXPECT_FALSE(found[i]->vg_uuid.empty());
        }
        // The second group has no logical volume, so no backup is taken for it. When lvcreate
        // failed, the same applies to the first.
        EXPECT_EQ(found[1]->metadata, "");
        if (!with_volume) {
            EXPECT_EQ(found[0]->metadata, "");
            GTEST_SKIP() << "no device-mapper: logical volumes and their metadata not checked";
        }
        ASSERT_EQ(found[0]->lv_list.size(), 1u);
        // 8 MiB is exactly two extents of 4 MiB, so LVM does not round the size up.
        EXPECT_EQ(found[0]->lv_list[0].size, 8u << 20);
        // In LVM's text format a group's section opens with its name and a brace, so finding that
        // shows the backup is of the right group.
        EXPECT_NE(agentbackuputils::Crypto::DecodeBase64(found[0]->metadata).find(vg0 + " {"), std::string::npos);
    });
}

} // namespace
