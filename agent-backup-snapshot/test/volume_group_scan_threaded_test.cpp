#include <Volume-Info-Manager/platform/linux/volume-group.h>

#include <palisor/testing/fake_bin.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Scans of one process run one after the other: each list gets every group once, and each
// group's metadata is captured once per scan.
TEST(VolumeGroupScan, ConcurrentScansOfOneProcess)
{
    palisor::testing::FakeBin lvm({"vgs", "pvs", "lvs", "vgcfgbackup"});
    lvm.answer(
        "vgs", 0,
        R"({"report": [{"vg": [{"vg_name":"vg0", "vg_uuid":"G0", "vg_extent_size":"4194304", "vg_mda_size":"1044480", "vg_size":"16777216"}]}]})");
    lvm.answer(
        "pvs", 0,
        R"({"report": [{"pv": [{"pv_name":"/dev/sdb", "pv_uuid":"P0", "pv_size":"16777216", "vg_name":"vg0"}]}]})");
    lvm.answer("lvs", 0,
               R"({"report": [{"lv": [{"lv_name":"root", "lv_uuid":"L0", "lv_size":"8388608", "vg_name":"vg0"}]}]})");
    // The second argument is the path after -f. The stub has to write that file, since the
    // metadata checked below is what the backup put there.
    lvm.act("vgcfgbackup", R"sh(printf 'vg0 {\n}\n' > "$2")sh");

    constexpr int kScans = 4;
    std::vector<VolumeGroupList> lists(kScans);
    std::vector<std::thread> threads;
    // The vector already has its final size, so the references held by the threads stay valid.
    for (VolumeGroupList& list : lists) {
        threads.emplace_back([&list] { list.initialize(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const VolumeGroupList& list : lists) {
        ASSERT_EQ(list.getList().size(), 1u);
        EXPECT_EQ(list.getList()[0].vg_uuid, "G0");
        EXPECT_FALSE(list.getList()[0].metadata.empty());
    }
    int backups = 0;
    for (const std::string& call : lvm.calls()) {
        // Searching backwards from position 0 matches only at the start, so this counts calls
        // whose command is vgcfgbackup.
        backups += call.rfind("vgcfgbackup ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(backups, kScans);
}

} // namespace
