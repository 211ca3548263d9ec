/*
 * Checks the requests that the module control functions send, byte by byte, as well as their
 * answers without a control device and the directory helpers. The ModuleRequests fixture swaps in
 * a ModuleControl that copies each record into `sent`, so these tests need no kernel module. The
 * installed control is shared by all the request functions, so TearDown takes the fake out again
 * before another test runs. The device test installs no fake and covers /dev with a private mount
 * instead.
 */
#include "zelmsnap/module-control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "module/mount-helpers.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace zelmsnap {
namespace {

// Keeps the bytes of every record sent.
class RecordingControl final : public ModuleControl {
public:
    // Holds a copy of the record and not its pointer, because the record belongs to the caller and
    // may be gone once request returns.
    struct Sent {
        unsigned long number;
        std::vector<unsigned char> bytes;
    };
    explicit RecordingControl(std::vector<Sent>& sent) : _sent(sent) {}
    int request(unsigned long number, void* record) override
    {
        const auto* bytes = static_cast<const unsigned char*>(record);
        // The length comes from the request number itself, which carries the record size, so one
        // fake serves records of every size.
        _sent.push_back({number, std::vector<unsigned char>(bytes, bytes + _IOC_SIZE(number))});
        return 0;
    }

private:
    // Only a reference, so the vector must outlive the installed control.
    std::vector<Sent>& _sent;
};

// Copies `width` bytes into the low end of a zeroed value, so on a little-endian host the bytes
// 13, 0, 0, 0 read with width 4 give 13. The width must not exceed 8, and the range must lie
// inside the record, as neither is checked.
uint64_t word(const std::vector<unsigned char>& bytes, size_t offset, size_t width)
{
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, width);
    return value;
}

// Follows a pointer stored in the record, so it may be called only while the sender's string is
// still alive, that is, from inside request.
std::string textAt(const std::vector<unsigned char>& bytes, size_t offset)
{
    return reinterpret_cast<const char*>(word(bytes, offset, 8));
}

class ModuleRequests : public ::testing::Test {
protected:
    void SetUp() override { setModuleControl(std::make_unique<RecordingControl>(sent)); }
    // Runs before the fixture's members are destroyed, so no installed fake is left holding a
    // reference to a dead `sent`.
    void TearDown() override { setModuleControl(nullptr); }
    std::vector<RecordingControl::Sent> sent;
};

TEST_F(ModuleRequests, RecordsAreLaidOutByteForByte)
{
    // Pointers are checked by what they point to while the record is still captured.
    std::vector<std::string> texts;
    struct Capture final : ModuleControl {
        std::vector<RecordingControl::Sent>* sent;
        std::vector<std::string>* texts;
        int request(unsigned long number, void* record) override
        {
            const auto* bytes = static_cast<const unsigned char*>(record);
            sent->push_back({number, std::vector<unsigned char>(bytes, bytes + _IOC_SIZE(number))});
            const auto& b = sent->back().bytes;
            // These three records start with two string pointers, at offsets 0 and 8, while the
            // transition record starts with one. The other records hold no text that could be
            // followed.
            if (number == kIoctlSetupSnapshot || number == kIoctlReloadSnapshot || number == kIoctlReloadIncremental) {
                texts->push_back(textAt(b, 0) + "|" + textAt(b, 8));
            } else if (number == kIoctlTransitionSnapshot) {
                texts->push_back(textAt(b, 0));
            }
            return 0;
        }
    };
    auto capture = std::make_unique<Capture>();
    capture->sent = &sent;
    capture->texts = &texts;
    // Replaces the recorder from SetUp but appends to the same `sent`, so the checks below see one
    // list in call order.
    setModuleControl(std::move(capture));

    // Each call gets its own minor, 7 to 13, so a record that carried another call's value would
    // show up.
    ASSERT_EQ(setupSnapshot(7, "/dev/sdb1", "/mnt/.zelmsnap_data/c1"), 0);
    ASSERT_EQ(reloadSnapshot(8, "/dev/sdb2", "/.zelmsnap_data/c2"), 0);
    ASSERT_EQ(reloadIncremental(9, "/dev/sdb3", "/.zelmsnap_data/c3"), 0);
    ASSERT_EQ(destroySnapshot(10), 0);
    ASSERT_EQ(transitionIncremental(11), 0);
    ASSERT_EQ(transitionSnapshot(12, "/mnt/.zelmsnap_data/c4"), 0);
    elastio_snap_info info{};
    ASSERT_EQ(getSnapshotInfo(13, &info), 0);

    // Must be an ASSERT, since the checks below index `sent` up to 6.
    ASSERT_EQ(sent.size(), 7u);
    // The expected size can be read from the number: 0x40284101 holds 0x28 in its size bits, which
    // is 40, and the low 14 bits of 0xA060 in 0xA0604108 are 0x2060, which is 8288.
    const std::vector<std::pair<unsigned long, size_t>> numbers = {
        {0x40284101, 40}, {0x40204102, 32}, {0x40204103, 32},  {0x40044104, 4},
        {0x40044105, 4},  {0x40184106, 24}, {0xA0604108, 8288}};
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(sent[i].number, numbers[i].first) << i;
        EXPECT_EQ(sent[i].bytes.size(), numbers[i].second) << i;
    }
    // Skips the leading pointers, whose values change from run to run; their targets are compared
    // through `texts`.
    const auto tail = [](const std::vector<unsigned char>& b, size_t from) {
        return std::vector<unsigned char>(b.begin() + static_cast<long>(from), b.end());
    };
    // setup: preallocation and cache 0, minor 7, flag byte and padding 0.
    EXPECT_EQ(tail(sent[0].bytes, 16),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    // After 16 bytes of pointers come 8 zero bytes, the minor at offset 24 and 4 bytes of padding,
    // which makes up the 32 bytes.
    EXPECT_EQ(tail(sent[1].bytes, 16), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tail(sent[2].bytes, 16), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[3].bytes, (std::vector<unsigned char>{10, 0, 0, 0}));
    EXPECT_EQ(sent[4].bytes, (std::vector<unsigned char>{11, 0, 0, 0}));
    // With a single pointer in front, the minor moves to offset 16 of the 24 bytes.
    EXPECT_EQ(tail(sent[5].bytes, 8), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(word(sent[6].bytes, 4, 4), 13u);
    EXPECT_EQ(texts, (std::vector<std::string>{"/dev/sdb1|/mnt/.zelmsnap_data/c1", "/dev/sdb2|/.zelmsnap_data/c2",
                                               "/dev/sdb3|/.zelmsnap_data/c3", "/mnt/.zelmsnap_data/c4"}));
}

TEST_F(ModuleRequests, InformationWithoutRecordSendsNothing)
{
    // The null record is refused before the control is reached, which is why `sent` stays empty.
    EXPECT_EQ(getSnapshotInfo(1, nullptr), -22);
    EXPECT_TRUE(sent.empty());
}

TEST(ModuleControlDevice, MissingControlDeviceAnswersMinus77)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        EXPECT_EQ(setupSnapshot(0, "/dev/sdb1", "/c"), -77);
        EXPECT_EQ(destroySnapshot(0), -77);
        EXPECT_EQ(transitionSnapshot(0, "/c"), -77);
        elastio_snap_info info{};
        EXPECT_EQ(getSnapshotInfo(0, &info), -77);
        // The null check comes before the device is tried, so the answer is -22 here too and not
        // -77.
        EXPECT_EQ(getSnapshotInfo(0, nullptr), -22);
    });
}

TEST(MountHelpers, MakeDirPathCreatesEveryLevelWithoutTheUmask)
{
    palisor::testing::TempDir dir;
    // Under this umask a plain mkdir with 0755 would give 0755 & ~077 = 0700, so finding 0755
    // below shows that the helper does not let the umask cut the mode.
    const mode_t old = ::umask(077);
    EXPECT_EQ(makeDirPath(dir / "a/b/c/"), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(::umask(old), old) << "the umask stays as it was";

    ::rmdir((dir / "a/b/c").c_str());
    // Puts a regular file where the directory was. As the last part of the path it gives EEXIST,
    // and as a parent it gives ENOTDIR.
    palisor::testing::writeFile(dir / "a/b/c", "");
    // Cleared so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(makeDirPath(dir / "a/b/c"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(makeDirPath(dir / "a/b/c/d"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(makeDirPath(""), -1);
    EXPECT_FALSE(isFileExists(""));
    EXPECT_TRUE(isFileExists(dir.path()));
}

} // namespace
} // namespace zelmsnap
