/*
 * Checks that unlinking composition records lowers the reference count of each extent once per
 * record that touches it, even when a call fails or is killed midway and then runs again. The
 * fixture writes two compositions and their committed count tables into a temporary repository and
 * keeps a model of its own: the maps of each record and the starting counts. The tests call
 * unlinkByComposition, which leaves new tables in the unlink pool, and compare these with counts
 * worked out from the model. Nothing here commits the unlink pool, so successive calls in a test
 * build on each other.
 */
#include "repository/composition_unlink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/temp_dir.h"
#include "repository/composition_recover.h"
#include "repository/server_repository.h"
#include "support/composition_test_support.h"
#include "support/local_io.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"

namespace {

using namespace DedupEngine;
using namespace composition_test;

// Extents other than Exhausted start at 5 * 24 = 120. The 24 records take at most one reference
// each, so at least 96 remain and no such extent reaches zero.
constexpr uint64_t StartCount = 5;
// Reaches zero: it starts with exactly the references the deleted records hold.
const ExtentAddress Exhausted(2, 3000, 7);

// Two compositions of twelve records each; the records share extents, and some maps are zeros.
class CompositionUnlinkTest : public ::testing::Test {
protected:
    CompositionUnlinkTest()
    {
        for (const uint64_t session : {11ul, 12ul}) {
            CompositionWrite writer(_repo.getCompositionPath(), 2, session);
            for (uint16_t r = 0; r < 12; ++r) {
                // An extent spans 32 blocks, as 7 * 32 below lands in extent 7. Record r therefore
                // starts at extent r of bucket r % 4, and its 40 blocks run on into extent r + 1:
                // r = 5 touches extents 5 and 6 of bucket 1.
                std::vector<ChunkMapRead> maps{mapping(0, 2, r % 4, 32 * r, 40), zeros(40, 8),
                                               mapping(48, 2, 1030, 0, 3, 1)};
                if (session == 12 && r == 5) {
                    maps.push_back(mapping(60, 2, 3000, 7 * 32, 1));
                }
                const CompAddress addr{2, session, writeRecord(writer, maps)};
                _records[addr] = maps;
            }
        }
        for (const auto& [addr, maps] : _records) {
            for (const auto& [ext, refs] : usesOf({addr})) {
                // Records that share an extent assign the same 120 again, so their order does not
                // matter. Exhausted gets the uses of a single record, 1, which is its whole total
                // because no second record touches it.
                _start[ext] = ext == Exhausted.exportData() ? refs : StartCount * 24;
            }
        }
        std::map<GroupID, ExtentRefChange> tables;
        for (const auto& [ext, count] : _start) {
            // The bits above the low 16 of an exported extent address give its group, and each
            // group has its own table. The tables start out empty, so the change added is the
            // count itself.
            tables[GroupID(ext >> 16)][ext] = static_cast<int64_t>(count);
        }
        for (const auto& [gid, change] : tables) {
            ExtentRefTableWrite table(_repo.getIndexPoolPath(), gid);
            table.addCount(change);
            table.writeTo(prepareRefTablePath(_repo.getIndexPoolPath(), gid), false);
        }
    }

    // References each extent loses when the records go: one per record that touches it.
    std::map<uint64_t, uint64_t> usesOf(const std::set<CompAddress>& addrs) const
    {
        std::map<uint64_t, uint64_t> uses;
        for (const auto& addr : addrs) {
            // The set holds an extent once, however many maps of the record touch it. A fresh set
            // per record keeps records that share an extent counted separately.
            ExtentSet extents;
            for (const auto& map : _records.at(addr)) {
                extents.set(map, true);
            }
            for (auto it = extents.cbegin(); !it.isEnd(); ++it) {
                ++uses[it.getExtentAddress().exportData()];
            }
        }
        return uses;
    }

    // The count a commit of the unlink pool would leave: its table, else the committed one.
    uint64_t unlinkedCount(uint64_t ext) const
    {
        const GroupID gid(ext >> 16);
        const bool written = getRefTablePath(_repo.getIndexPoolUnlinkPath(), gid).exists();
        return ExtentRefTableRead(written ? _repo.getIndexPoolUnlinkPath() : _repo.getIndexPoolPath(), gid)
            .getCount(ext);
    }

    // The expectation is taken from the starting counts, so gone must name all records unlinked
    // since then, earlier calls included. Extents that lose nothing are checked too and must keep
    // their count.
    void expectCountsWithout(const std::set<CompAddress>& gone) const
    {
        const auto uses = usesOf(gone);
        for (const auto& [ext, count] : _start) {
            const auto used = uses.find(ext);
            EXPECT_EQ(unlinkedCount(ext), count - (used == uses.end() ? 0 : used->second)) << std::hex << ext;
        }
    }

    std::set<CompAddress> session(uint64_t id) const
    {
        std::set<CompAddress> addrs;
        for (const auto& [addr, maps] : _records) {
            if (addr.sessionID == id) {
                addrs.insert(addr);
            }
        }
        return addrs;
    }

    palisor::testing::TempDir _dir;
    const ServerRepository _repo{orvik::Path(_dir.path()), std::nullopt};
    const orvik::Path _compRoot{makeRoot(_dir.path(), "@data/Composition")};
    const orvik::Path _pool{makeRoot(_dir.path(), "@data/Pool")};
    const orvik::Path _unlinkPool{makeRoot(_dir.path(), "@data/@data_unlink/Pool")};
    std::map<CompAddress, std::vector<ChunkMapRead>> _records;
    std::map<uint64_t, uint64_t> _start;
};

TEST_F(CompositionUnlinkTest, LowersTheCountsOfEveryDeletedRecordExactly)
{
    std::set<CompAddress> all = session(11);
    all.merge(session(12));
    const auto [zeroed, groups, blocks] = unlinkByComposition(_repo, all, localIo());

    expectCountsWithout(all);
    EXPECT_EQ(unlinkedCount(Exhausted.exportData()), 0u);
    // The records give 24 * 46 = 1104 blocks and the extra map one more, 1105. The 8 blocks of
    // zeros in each record do not count.
    EXPECT_EQ(blocks, 24u * (40 + 6) + 1);
    EXPECT_EQ(zeroed.count(), 1u);
    EXPECT_TRUE(zeroed.test(Exhausted));
    // A group covers 1024 buckets and is named by its first: buckets 0 to 3 belong to 0, 1030 to
    // 1024 and 3000 to 2048.
    EXPECT_EQ(groups, (std::set<GroupID>{GroupID(2, 0), GroupID(2, 1024), GroupID(2, 2048)}));

    const auto [extents, buckets] = extractDeletedSets(_repo.getIndexPoolUnlinkPath(), zeroed);
    // No other extent of bucket 3000 is referenced, so the deletion is reported as a whole bucket
    // and the set of single extents stays empty.
    EXPECT_EQ(extents.count(), 0u);
    EXPECT_TRUE(buckets.test(ChunkAddress::makeAddrID(2, 3000)));

    const auto [none, noGroups, noBlocks] = unlinkByComposition(_repo, {}, localIo());
    EXPECT_FALSE(none.any());
    EXPECT_TRUE(noGroups.empty());
    EXPECT_EQ(noBlocks, 0u);
}

TEST_F(CompositionUnlinkTest, AFailedWorkerLeavesCountsThatARerunCorrects)
{
    // A first, successful call whose tables stay uncommitted in the unlink pool.
    unlinkByComposition(_repo, session(11), localIo());
    expectCountsWithout(session(11));

    // One record of the second composition is damaged: the walk fails after others were flushed.
    const CompAddress damaged = *std::next(session(12).begin(), 9);
    const uint64_t byte = damaged.offset + COMP_HEAD_LENGTH + 9;
    const orvik::ScopedFd fd(getCompositionPath(_repo.getCompositionPath(), 2, 12, 0), O_RDWR);
    char value = 0;
    fd.securePread(&value, 1, byte);
    value ^= 0x11;
    fd.pwrite(&value, 1, byte);
    EXPECT_THROW(unlinkByComposition(_repo, session(12), localIo()), orvik::exception::DataCorrupt);
    // The counts stand where the first call left them, neither lowered by records read before the
    // damage nor back at the committed values.
    expectCountsWithout(session(11));

    recoverComposition(_repo.getCompositionPath(), 2, 12, damaged.offset);
    unlinkByComposition(_repo, session(12), localIo());
    std::set<CompAddress> all = session(11);
    all.merge(session(12));
    expectCountsWithout(all);
}

// A call that fails at any rename of its tables, or dies at any write, leaves counts that a rerun
// brings to exactly those of a clean run: nothing is subtracted twice.
TEST_F(CompositionUnlinkTest, ARerunAfterAFailedOrKilledCallSubtractsOnce)
{
    // An earlier call's tables wait uncommitted in the unlink pool; the next one builds on them.
    unlinkByComposition(_repo, session(11), localIo());
    const std::set<CompAddress> second = session(12);
    std::set<CompAddress> all = session(11);
    all.merge(session(12));
    // This call unlinks session 12 alone, 12 * 46 + 1 = 553 blocks, yet the counts must lack both
    // sessions because the tables of the earlier call are its base.
    const auto expectRerunLikeACleanRun = [&] {
        const auto [zeroed, groups, blocks] = unlinkByComposition(_repo, second, localIo());
        expectCountsWithout(all);
        EXPECT_EQ(blocks, 12u * (40 + 6) + 1);
        EXPECT_TRUE(zeroed.test(Exhausted));
        EXPECT_EQ(zeroed.count(), 1u);
        EXPECT_FALSE(groups.empty());
        // Apart from Pool nothing may remain in the unlink directory, so the rerun also has to
        // clear what the broken call left behind.
        EXPECT_EQ(palisor::testing::namesIn(_dir / "@data/@data_unlink", {"Pool"}), std::vector<std::string>());
        for (const auto& entry : std::filesystem::recursive_directory_iterator(_unlinkPool.str())) {
            EXPECT_TRUE(entry.is_directory() || entry.path().string().ends_with(REF_TABLE_SUFFIX)) << entry.path();
        }
    };
    const auto startOver = [&] {
        std::filesystem::remove_all(_unlinkPool.str());
        std::filesystem::create_directories(_unlinkPool.str());
        unlinkByComposition(_repo, session(11), localIo());
        // What a removal that failed after the work was done left, this call cleared.
        EXPECT_EQ(palisor::testing::namesIn(_dir / "@data/@data_unlink", {"Pool"}), std::vector<std::string>());
    };

    using orvik::os::IoCall;
    bool undoRenamed = false;
    for (const IoCall call : {IoCall::Rename, IoCall::Link, IoCall::Unlink}) {
        // Each pass moves the fault one call further, until a run makes fewer than n calls of this
        // kind and the fault does not fire.
        for (int n = 1;; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of kind " + std::to_string(static_cast<int>(call)) + " fails");
            bool fired = false;
            bool failed = false;
            {
                palisor::testing::IoFaultInjector<orvik::os::setIoFaultHook> fault(call, n, ENOSPC);
                try {
                    unlinkByComposition(_repo, second, localIo());
                } catch (const orvik::exception::Exception&) {
                    failed = true;
                }
                // Read while the injector still exists. Its scope ends before the checks, so that
                // neither they nor the rerun meet a fault.
                fired = fault.fired();
                undoRenamed = undoRenamed || (call == IoCall::Rename &&
                                              std::ranges::count(fault.callsAfterFault(), IoCall::Rename) > 0);
            }
            if (!fired) {
                startOver(); // that call went through
                break;
            }
            // Either the fault surfaces as an exception and the counts are those from before the
            // call, or the call copes with it and the counts are complete. A partly lowered state
            // passes in neither case.
            if (failed) {
                expectCountsWithout(session(11));
                expectRerunLikeACleanRun();
            } else {
                expectCountsWithout(all);
            }
            startOver();
        }
    }
    // The undo's renames go through the hook like the call's own.
    EXPECT_TRUE(undoRenamed);
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        // A killed call cannot undo anything, so no counts are checked right after it, unlike
        // after an exception. The rerun has to put them right.
        const bool killed = palisor::testing::runKilledAtWrite<orvik::os::setIoFaultHook>(
            n, [&] { unlinkByComposition(_repo, second, localIo()); });
        if (!killed) {
            break;
        }
        expectRerunLikeACleanRun();
        startOver();
    }
}

TEST(CompositionErase, RefusesADamagedHead)
{
    palisor::testing::TempDir dir;
    const orvik::Path root = makeRoot(dir.path(), "Composition");
    uint64_t head = 0;
    {
        CompositionWrite writer(root, 1, 1);
        head = writeRecord(writer, sparseMaps(4));
    }
    const orvik::ScopedFd fd(getCompositionPath(root, 1, 1, 0), O_RDWR);
    // The writer is destroyed by now, so this byte of the record head is changed behind its back
    // and erase has to notice it.
    fd.pwrite("X", 1, head + 5);
    EXPECT_THROW(CompositionUnlink(root, 1, 1).erase(head), orvik::exception::DataCorrupt);
}

} // namespace
