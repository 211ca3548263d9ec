#include <gtest/gtest.h>

#include "platform/linux/raid-info.h"
#include "records/json_text.h"

namespace {

TEST(RaidInfo, FormAndRoundTrip)
{
    RaidInfo raid;
    raid.id = 127;
    raid.path = "/dev/md127";
    raid.raid_level = 1;
    raid.size = 1ULL << 33;
    raid.major = 1;
    raid.minor = 2;
    raid.devices = {{"/dev/sdb1", 0}, {"/dev/sdc1", -1}};
    EXPECT_EQ(jsonToString(raid.toJson()),
              R"({"devices":[{"path":"/dev/sdb1","slot":0},{"path":"/dev/sdc1","slot":-1}],"file_system":"",)"
              R"("id":127,"path":"/dev/md127","raid_level":1,"size":8589934592,"uuid":"",)"
              R"("version":{"major":1,"minor":2}})");
    RaidInfo read;
    read.fromJson(raid.toJson());
    EXPECT_EQ(read.toJson(), raid.toJson());
    EXPECT_TRUE(RaidInfo().toJson()["devices"].isArray());

    RaidInfo sparse;
    sparse.fromJson(parseJson(R"({"id":3})"));
    EXPECT_EQ(sparse.id, 3);
    EXPECT_TRUE(sparse.devices.empty());
    EXPECT_THROW(sparse.fromJson(parseJson(R"({"raid_level":"one"})")), Json::LogicError);
}

TEST(SsdCacheInfo, RoundTripWithFlashCache)
{
    SsdCacheInfo space;
    space.path = "/dev/vg1/volume_1";
    space.space_type = 2;
    space.size = 42;
    space.flashcache.ssd_uuid = "ssd";
    space.flashcache.cache_size = 1024;
    space.flashcache.option.policy = 3;
    space.flashcache.option.skip_seq_io = true;
    SsdCacheInfo read;
    read.fromJson(space.toJson());
    EXPECT_EQ(read.toJson(), space.toJson());
    EXPECT_EQ(read.toJson()["flashcache"]["option"]["skip_seq_io"], true);
}

} // namespace
