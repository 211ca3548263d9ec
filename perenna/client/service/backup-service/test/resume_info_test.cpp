/*
 * Checks how the resume records count and how they travel through JSON. ProgressSize is driven
 * through attempts by setCurrent, checkpoint and resume, and its four sizes are compared after the
 * steps. The image and whole-record types are read from partial JSON over values already set,
 * which shows what a merge keeps, and are written out as exact text, which pins key names and
 * defaults. Changing a default or a key therefore breaks these tests on purpose.
 */
#include <gtest/gtest.h>

#include "records/json_text.h"
#include "records/resume_info.h"

namespace {

// The sizes are passed in the order checkpoint, current, display, resume; all four are uint64_t,
// so the compiler won't catch swapped arguments.
void expectCounter(const ProgressSize& counter, uint64_t checkpoint, uint64_t current, uint64_t display,
                   uint64_t resume)
{
    EXPECT_EQ(counter.checkpoint_size, checkpoint);
    EXPECT_EQ(counter.current, current);
    EXPECT_EQ(counter.display, display);
    EXPECT_EQ(counter.resume_size, resume);
}

TEST(ProgressSize, CounterSequenceAcrossAttempts)
{
    ProgressSize counter;
    counter.setCurrent(100);
    expectCounter(counter, 0, 100, 100, 0);
    counter.checkpoint();
    counter.setCurrent(150);
    expectCounter(counter, 100, 150, 150, 0);
    // Resuming goes back to the last checkpoint: its 100 becomes the resume size, current restarts
    // at 0, and the 50 after the checkpoint have to be done again. Display stays at 150.
    counter.resume();
    expectCounter(counter, 0, 0, 150, 100);
    // A second resume with no checkpoint in between must keep the 100 gained earlier.
    counter.resume();
    expectCounter(counter, 0, 0, 150, 100);
    // Display is the highest resume size plus current seen so far: 100 + 30 = 130 stays behind
    // 150, 100 + 70 = 170 passes it, and 100 + 10 = 110 leaves 170 standing.
    counter.setCurrent(30);
    EXPECT_EQ(counter.display, 150U);
    counter.setCurrent(70);
    EXPECT_EQ(counter.display, 170U);
    counter.setCurrent(10);
    expectCounter(counter, 0, 10, 170, 100);

    ProgressSize read;
    ProgressSize::fromJson(read, ProgressSize::toJson(counter));
    expectCounter(read, 0, 10, 170, 100);
    // Unlike the image info below, a counter doesn't merge: fields absent from the JSON become 0.
    ProgressSize::fromJson(read, parseJson("{}"));
    expectCounter(read, 0, 0, 0, 0);
}

TEST(ResumeImageInfo, UpdatesMerge)
{
    ResumeImageInfo info;
    info.using_dedup_resume = true;
    info.volume_progress_infos["kept"] = 0.5;
    // Only the keys present are taken over. The flag set before survives, and the progress map
    // gains sda1 beside the entry it had.
    ResumeImageInfo::fromJson(info, parseJson(R"({"open_number":3,"volume_progress_infos":{"sda1":12.5},"offset":9})"));
    EXPECT_TRUE(info.using_dedup_resume);
    EXPECT_EQ(info.open_number, 3);
    EXPECT_EQ(info.volume_progress_infos.size(), 2U);
    EXPECT_DOUBLE_EQ(info.volume_progress_infos["sda1"], 12.5);
    EXPECT_EQ(info.offset, 9U);

    const ResumeImageInfo empty;
    EXPECT_EQ(jsonToString(ResumeImageInfo::toJson(empty)),
              R"({"checkpoint_number":0,"has_full_backup":false,"offset":0,"open_number":0,"retry_count":0,)"
              R"("using_dedup_resume":false,"volume_progress_infos":null})");
    // An empty map is written as null, so reading has to accept null as an empty map.
    ResumeImageInfo back;
    ResumeImageInfo::fromJson(back, ResumeImageInfo::toJson(empty));
    EXPECT_TRUE(back.volume_progress_infos.empty());
}

TEST(ResumeInfo, ImageMapMergesAndWritesNullWhenEmpty)
{
    ResumeInfo info;
    EXPECT_TRUE(ResumeInfo::imageInfoMapToJson(info).isNull());
    info.image_info_map["a"].retry_count = 2;
    info.image_info_map["b"].has_full_backup = true;
    // The merge goes down to the fields of each image: b keeps has_full_backup and gains
    // open_number, c is created, and a isn't touched.
    ResumeInfo::imageInfoMapFromJson(info, parseJson(R"({"b":{"open_number":4},"c":{"checkpoint_number":1}})"));
    EXPECT_EQ(info.image_info_map.size(), 3U);
    EXPECT_EQ(info.image_info_map["a"].retry_count, 2);
    EXPECT_TRUE(info.image_info_map["b"].has_full_backup);
    EXPECT_EQ(info.image_info_map["b"].open_number, 4);
    EXPECT_EQ(info.image_info_map["c"].checkpoint_number, 1);

    ResumeInfo copy;
    ResumeInfo::imageInfoMapFromJson(copy, ResumeInfo::imageInfoMapToJson(info));
    EXPECT_EQ(ResumeInfo::imageInfoMapToJson(copy), ResumeInfo::imageInfoMapToJson(info));
}

TEST(ResumeInfo, WholeRecordForm)
{
    ResumeInfo info;
    info.running_task_id = 8;
    info.total_progress = 0.25;
    info.content["stream_transfer"] = 5;
    info.transfer.setCurrent(7);
    // A fresh record has keep_resume true, and an empty image map appears as null here too.
    EXPECT_EQ(jsonToString(ResumeInfo::toJson(info)),
              R"({"content":{"stream_transfer":5},"delta_upload":{"checkpoint":0,"current":0,"display":0,"resume":0},)"
              R"("has_full_backup":false,"image_info_map":null,"keep_resume":true,"running_task_id":8,)"
              R"("total_progress":0.25,"transfer":{"checkpoint":0,"current":7,"display":7,"resume":0}})");
}

} // namespace
