#include <gtest/gtest.h>

#include "records/image_helper.h"

namespace {

TEST(ImageHelper, NameTable)
{
    const struct {
        const char* name;
        const char* uuid;
        int32_t sequence;
        const char* normalised;
        const char* device;
    } rows[] = {
        {"D(abc)O(1048576)V(vol1)S(0)_{3}.img", "D(abc)O(1048576)V(vol1)S(0)", 3, "D(abc)O(1048576)V(vol1)S(0)_{3}.img",
         ""},
        {"12/dev-1/data-9/D(abc)_{2}.img", "D(abc)", 2, "D(abc)_{2}.img", "data-9"},
        {"disk7__|__2_{4}.img", "disk7__|__2", 4, "disk7__|__2_{4}.img", ""},
        {"2.img", "2", 0, "2.img", ""},
        {"D(abc)_{0}.img", "D(abc)", 0, "D(abc).img", ""},
        {"", "", -1, "", ""},
        {"D(abc)_{99999999999}.img", "D(abc)", -1, "D(abc)_{99999999999}.img", ""},
        {"not/an image", "", -1, "not/an image", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ImageHelper::getImageUuid(row.name), row.uuid);
        EXPECT_EQ(ImageHelper::getImageSequence(row.name), row.sequence);
        EXPECT_EQ(ImageHelper::getImageName(row.name), row.normalised);
        EXPECT_EQ(ImageHelper::getDeviceIdentifier(row.name), row.device);
    }
}

TEST(ImageHelper, ReplaceSequenceKeepsThePrefix)
{
    const std::string name = "12/dev-1/data-9/D(abc)_{2}.img";
    EXPECT_EQ(ImageHelper::replaceImageSequence(name, 5), "12/dev-1/data-9/D(abc)_{5}.img");
    EXPECT_EQ(ImageHelper::replaceImageSequence(name, 0), "12/dev-1/data-9/D(abc).img");
    EXPECT_EQ(ImageHelper::replaceImageSequence(name, -3), "12/dev-1/data-9/D(abc).img");
    EXPECT_EQ(ImageHelper::replaceImageSequence("disk7__|__2.img", 1), "disk7__|__2_{1}.img");
    EXPECT_EQ(ImageHelper::replaceImageSequence("", 4), "");
    EXPECT_EQ(ImageHelper::replaceImageSequence("not/an image", 4), "not/an image");
}

} // namespace
