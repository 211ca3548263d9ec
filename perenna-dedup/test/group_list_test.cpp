#include "repository/group_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr MagicType LIST_MAGIC = makeMagic("GLst");

class ListHeader : public RecordHeader {
public:
    explicit ListHeader(size_t recLeng = 8) : RecordHeader(LIST_MAGIC, 0, 0), _recLeng(recLeng) {}
    explicit ListHeader(const orvik::ScopedFd& fd)
        : RecordHeader(fd, LIST_MAGIC, DefaultVersion(), OpenAction::Read), _recLeng(8)
    {}
    size_t getRecordLength() const override { return _recLeng; }

private:
    const size_t _recLeng;
};

std::unique_ptr<RecordHeader> loadListHeader(const orvik::ScopedFd& fd)
{
    return std::make_unique<ListHeader>(fd);
}

std::vector<GroupID> readAll(const std::string& path)
{
    std::vector<GroupID> groups;
    for (GroupListIterator it(orvik::Path(path), loadListHeader, 0); !it.isEnd(); it.advance()) {
        groups.push_back(*it);
    }
    return groups;
}

} // namespace

TEST(GroupListTest, GroupsRoundTripAsBigEndianRecords)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "groups";
    const std::vector<GroupID> groups = {GroupID(2, 2048), GroupID(0, 0), GroupID(255, 5000000)};
    {
        GroupListWrite writer(orvik::Path(path), std::make_unique<ListHeader>());
        for (const GroupID& group : groups) {
            writer.append(group);
        }
        // A record naming a bucket inside a group, not the group's first bucket.
        char raw[8];
        storeBigEndian(raw, (uint64_t{7} << 40) | 3077);
        writer.write(raw, sizeof(raw));
        EXPECT_EQ(writer.flush(true), 4u);
    }

    std::string firstRecord(8, '\0');
    orvik::ScopedFd(orvik::Path(path), O_RDONLY).securePread(firstRecord.data(), 8, 64);
    EXPECT_EQ(firstRecord, std::string("\x00\x00\x02\x00\x00\x00\x08\x00", 8));

    std::vector<GroupID> expected = groups;
    expected.emplace_back(7, 3072);
    EXPECT_EQ(readAll(path), expected);

    GroupListIterator it(orvik::Path(path), loadListHeader, 0);
    for (size_t i = 0; i < expected.size(); ++i) {
        it.advance();
    }
    expectError<dedup::DedupException>([&] { *it; }, "end of iterator[" + path + "]");
}

TEST(GroupListTest, RecordFileRulesApply)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "groups";
    {
        GroupListWrite(orvik::Path(path), std::make_unique<ListHeader>()).flush(false);
    }
    EXPECT_TRUE(readAll(path).empty());
    EXPECT_THROW(GroupListWrite(orvik::Path(path), std::make_unique<ListHeader>()), orvik::exception::FileExist);

    GroupListWrite wide(orvik::Path(dir / "wide"), std::make_unique<ListHeader>(16));
    expectError<dedup::DedupException>([&] { wide.append(GroupID(1, 0)); },
                                       "record size not match[" + (dir / "wide") + "]");
    wide.flush(false);

    // A damaged record fails the record CRC once the iteration passes the last record.
    {
        GroupListWrite writer(orvik::Path(dir / "damaged"), std::make_unique<ListHeader>());
        writer.append(GroupID(1, 1024));
        writer.flush(false);
    }
    writeFileAt(dir / "damaged", 64 + 2, "\x04");
    GroupListIterator it(orvik::Path(dir / "damaged"), loadListHeader, 0);
    EXPECT_EQ(*it, GroupID(4, 1024));
    EXPECT_THROW(it.advance(), orvik::exception::DataCorrupt);
}
