/*
 * Runs the process-wide SnapshotDriver against a fake driver library inside a sandboxed
 * installation folder. A case writes the driver info file, sets what the fake is to answer, calls
 * initialize, and then compares return values, out-arguments, log text or the fake's record of
 * calls. Covered are a complete binding, one cut short by a missing symbol, a library whose
 * initLib fails, and installations that are refused before any call reaches the library. Changes
 * to the installation must come before initialize, since that is when it is read and checked.
 */
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/platform/linux/trusted-library-path.h>

#include "support/captured_log.h"

#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

using agentbackuputils::SnapshotDriver;
using palisor::testing::FakeSnapshotDriver;

namespace {

constexpr const char* kLibraryDir = "/opt/Zelmora/Palisor/lib";

// Each case runs in a child of its own with a private tmpfs over the installation folder, so the
// loader's fixed paths and its process-wide instance start fresh.
void inSandbox(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, body);
}

// Call this only from inside an inSandbox body. A call in the parent process would create the
// instance there, and a case could then start from state that is not its own.
SnapshotDriver& driver()
{
    return SnapshotDriver::getInstance();
}

// Every forwarder answers -1 and leaves its out-arguments alone.
void expectUnboundFrom(size_t first_unbound)
{
    // The starting values differ from what a reset would leave (7 and not 0, true and not false),
    // so a forwarder that clears or fills an argument before it fails is caught by the checks at
    // the end.
    std::string text = "untouched";
    std::vector<char> bitmap = {'u'};
    uint64_t block_size = 7;
    int error = 7;
    std::vector<std::string> files = {"untouched"};
    bool flag = true;
    // The position in this list stands for the binding order, which first_unbound relies on. With
    // the deleteSnapshot symbol missing, 0 and 1 are bound and 2 to 7 must answer -1, so a new
    // forwarder has to be added at its place in that order.
    const std::vector<std::function<int()>> forwarders = {
        [&] { return driver().startSnapshot("/dev/sda1", text); },
        [&] { return driver().doneSnapshot("id"); },
        [&] { return driver().deleteSnapshot("id"); },
        [&] { return driver().getChangedBitmap("b", "a", bitmap, block_size); },
        [&] { return driver().getSnapshotStatus("/dev/zelmsnap0", error); },
        [&] { return driver().getSnapshotDevice("id", text); },
        [&] { return driver().getSnapshotMetaFile("/dev/sda1", files); },
        [&] { return driver().shouldStopSnapshotAndKeepCBT("/dev/zelmsnap0", flag); },
    };
    // Bound forwarders are skipped, because calling one would reach the fake, add to its record
    // and possibly overwrite the shared out-arguments.
    for (size_t i = first_unbound; i < forwarders.size(); ++i) {
        EXPECT_EQ(forwarders[i](), -1) << "forwarder " << i;
    }
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(bitmap, std::vector<char>{'u'});
    EXPECT_EQ(block_size, 7u);
    EXPECT_EQ(error, 7);
    EXPECT_EQ(files, std::vector<std::string>{"untouched"});
    EXPECT_TRUE(flag);
}

TEST(SnapshotDriver, BindsAllTenEntryPointsAndForwardsUnchanged)
{
    inSandbox([] {
        abu_test::CapturedLog log;
        FakeSnapshotDriver fake(kLibraryDir);
        fake.writeDriverInfo();
        fake.set("snapshot_id", "5f0c-id");
        // The fake takes the bitmap as pairs of hex digits: 0fff01 must arrive as the three bytes
        // 0x0f, 0xff and 0x01.
        fake.set("bitmap", "0fff01");
        fake.set("block_size", "65536");
        fake.set("snapshot_error", "5");
        fake.set("snapshot_device", "/dev/zelmsnap3");
        fake.set("meta_files", "/.zelmsnap_data/a,/.zelmsnap_data/b");
        fake.set("keep_cbt", "1");
        // A key named after an entry point sets what that call returns. An unbound forwarder also
        // answers -1, so it is the call record at the end that proves deleteSnapshot reached the
        // library and its own result came back.
        fake.set("deleteSnapshot", "-1");

        ASSERT_EQ(driver().initialize(nullptr, nullptr), 0) << log.text();
        EXPECT_TRUE(log.contains("Loading Driver: fakesnap (1.0.0)")) << log.text();

        std::string id;
        EXPECT_EQ(driver().startSnapshot("/dev/sda1", id), 0);
        EXPECT_EQ(id, "5f0c-id");
        EXPECT_EQ(driver().doneSnapshot(id), 0);
        EXPECT_EQ(driver().deleteSnapshot("old-id"), -1);
        std::vector<char> bitmap;
        uint64_t block_size = 0;
        EXPECT_EQ(driver().getChangedBitmap("new-id", "old-id", bitmap, block_size), 0);
        // The cast is needed where char is signed: 0xff does not fit, and brace initialisation
        // rejects a narrowing constant.
        EXPECT_EQ(bitmap, (std::vector<char>{0x0f, static_cast<char>(0xff), 0x01}));
        EXPECT_EQ(block_size, 65536u);
        int error = 0;
        EXPECT_EQ(driver().getSnapshotStatus("/dev/zelmsnap3", error), 0);
        EXPECT_EQ(error, 5);
        std::string device;
        EXPECT_EQ(driver().getSnapshotDevice(id, device), 0);
        EXPECT_EQ(device, "/dev/zelmsnap3");
        // The entry already in the vector must survive, which shows that the forwarder appends.
        // The comma-separated value then adds two entries, making three.
        std::vector<std::string> files = {"kept"};
        EXPECT_EQ(driver().getSnapshotMetaFile("/dev/sda1", files), 0);
        EXPECT_EQ(files, (std::vector<std::string>{"kept", "/.zelmsnap_data/a", "/.zelmsnap_data/b"}));
        bool keep = false;
        EXPECT_EQ(driver().shouldStopSnapshotAndKeepCBT("/dev/zelmsnap3", keep), 0);
        EXPECT_TRUE(keep);
        EXPECT_EQ(driver().deInitilize(), 0);

        // The record proves the order of the calls and their arguments. The ids of
        // getChangedBitmap differ, so swapping them on the way would show here.
        EXPECT_EQ(fake.calls(),
                  (std::vector<std::string>{
                      "initLib", "startSnapshot /dev/sda1", "doneSnapshot 5f0c-id", "deleteSnapshot old-id",
                      "getChangedBitmap new-id old-id", "getSnapshotStatus /dev/zelmsnap3", "getSnapshotDevice 5f0c-id",
                      "getSnapshotMetaFile /dev/sda1", "shouldStopSnapshotAndKeepCBT /dev/zelmsnap3", "releaseLib"}));
    });
}

// Binding stops at the first symbol that cannot be found. initialize then returns -1 without
// calling initLib, which is why the record below has no such entry, yet whatever was bound earlier
// keeps working.
TEST(SnapshotDriver, MissingSymbolLeavesTheLaterEntryPointsUnbound)
{
    inSandbox([] {
        abu_test::CapturedLog log;
        FakeSnapshotDriver fake(kLibraryDir);
        // The driver info maps each entry point to a symbol name. Here deleteSnapshot is mapped to
        // a name the fake does not export, and the log must show that name and not the key.
        fake.writeDriverInfo({{"deleteSnapshot", "removeSnapshot"}});

        EXPECT_EQ(driver().initialize(nullptr, nullptr), -1);
        EXPECT_TRUE(log.contains("failed to load symbol: removeSnapshot (")) << log.text();
        std::string id;
        EXPECT_EQ(driver().startSnapshot("/dev/sdb", id), 0);
        EXPECT_EQ(driver().doneSnapshot("x"), 0);
        expectUnboundFrom(2);
        EXPECT_EQ(driver().deInitilize(), 0); // releaseLib was bound before the gap
        EXPECT_EQ(fake.calls(), (std::vector<std::string>{"startSnapshot /dev/sdb", "doneSnapshot x", "releaseLib"}));
    });
}

// initLib runs only after the symbols are bound, and its failure does not undo the binding:
// initialize returns -1, but getSnapshotDevice still reaches the library. The record also shows
// that initialize does not call releaseLib by itself after such a failure.
TEST(SnapshotDriver, FailingInitLibKeepsTheEntryPointsBound)
{
    inSandbox([] {
        FakeSnapshotDriver fake(kLibraryDir);
        fake.writeDriverInfo();
        fake.set("initLib", "-1");
        EXPECT_EQ(driver().initialize(nullptr, nullptr), -1);
        std::string device;
        EXPECT_EQ(driver().getSnapshotDevice("id", device), 0);
        EXPECT_EQ(fake.calls(), (std::vector<std::string>{"initLib", "getSnapshotDevice id"}));
    });
}

struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits or underscores.
    std::string label;
    // Prepares the installation and gives the text the log must show.
    std::function<std::string(FakeSnapshotDriver&)> prepare;
};

class SnapshotDriverRefusal : public testing::TestWithParam<RefusalCase> {};

// prepare runs inside the sandbox, after the fake is set up and before initialize, so the loader
// meets the spoiled installation. A refusal must leave the instance as if it had never been
// initialised: all eight forwarders and deInitilize answer -1, and the fake records no call.
TEST_P(SnapshotDriverRefusal, NothingIsLoadedOrCalled)
{
    inSandbox([] {
        abu_test::CapturedLog log;
        FakeSnapshotDriver fake(kLibraryDir);
        const std::string expected = GetParam().prepare(fake);
        EXPECT_EQ(driver().initialize(nullptr, nullptr), -1);
        EXPECT_TRUE(log.contains(expected)) << log.text();
        expectUnboundFrom(0);
        EXPECT_EQ(driver().deInitilize(), -1);
        EXPECT_TRUE(fake.calls().empty());
    });
}

// The cases after the first install a driver info file and spoil one thing about the installation,
// so the logged reason can be traced to that one change.
INSTANTIATE_TEST_SUITE_P(
    Installations, SnapshotDriverRefusal,
    testing::Values(
        RefusalCase{"NoDriverInfo", [](FakeSnapshotDriver&) { return std::string("failed to read driver setting"); }},
        RefusalCase{"EmptyDriverInfo",
                    [](FakeSnapshotDriver& fake) {
                        fake.writeDriverInfo();
                        palisor::testing::writeFile(palisor::testing::kDriverInfoPath, "");
                        return std::string("failed to read driver setting");
                    }},
        RefusalCase{"NotAnObject",
                    [](FakeSnapshotDriver& fake) {
                        fake.writeDriverInfo();
                        // This is valid JSON, but its root is an array, and the settings are
                        // looked up by key in an object.
                        palisor::testing::writeFile(palisor::testing::kDriverInfoPath, "[\"path\"]");
                        return std::string("failed to read driver setting");
                    }},
        RefusalCase{"ObjectNotClosedWithin1024Bytes",
                    [](FakeSnapshotDriver& fake) {
                        fake.writeDriverInfo();
                        std::string json = fake.driverInfoJson();
                        // The line comment of over 1100 characters goes in just before the last
                        // brace and pushes it past byte 1024. The newline keeps the brace outside
                        // the comment, so the object is closed in the file but not in the part
                        // that is read.
                        json.insert(json.rfind('}'), "// " + std::string(1100, 'x') + "\n");
                        palisor::testing::writeFile(palisor::testing::kDriverInfoPath, json);
                        return std::string("failed to read driver setting");
                    }},
        RefusalCase{"PathMissing",
                    [](FakeSnapshotDriver& fake) {
                        // std::nullopt drops the key. The path then counts as empty and is refused
                        // as not absolute, hence the empty quotes in the message.
                        fake.writeDriverInfo({{"path", std::nullopt}});
                        return std::string("failed to open driver lib (library path '' is not absolute)");
                    }},
        RefusalCase{"RelativePath",
                    [](FakeSnapshotDriver& fake) {
                        // dlopen searches its library directories for a name without a slash, so
                        // the file loaded would not be fixed by the setting.
                        fake.writeDriverInfo({{"path", "libfakesnap.so"}});
                        return std::string("failed to open driver lib (library path 'libfakesnap.so' is not absolute)");
                    }},
        RefusalCase{"WorldWritableDirectory",
                    [](FakeSnapshotDriver& fake) {
                        // The library file stays as it was. Its folder is checked as well, because
                        // whoever can write to a folder can replace the files in it, and the
                        // message names the folder.
                        fake.writeDriverInfo();
                        ::chmod(kLibraryDir, 0777);
                        return std::string(kLibraryDir) + ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"GroupWritableLibrary",
                    [](FakeSnapshotDriver& fake) {
                        // Mode 0775 gives write permission to the group but not to others, so the
                        // group bit alone must be enough for a refusal.
                        fake.writeDriverInfo();
                        ::chmod(fake.libraryPath().c_str(), 0775);
                        return fake.libraryPath() + ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"LibraryNotOwnedByRoot",
                    [](FakeSnapshotDriver& fake) {
                        fake.writeDriverInfo();
                        // Only the owner changes and the mode stays, so this covers the ownership
                        // half of the rule by itself.
                        EXPECT_EQ(::chown(fake.libraryPath().c_str(), palisor::testing::kUnprivilegedId, 0), 0);
                        return fake.libraryPath() + ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"SymlinkIntoWritableDirectory",
                    [](FakeSnapshotDriver& fake) {
                        // The link itself lies in the proper library folder, and only the folder
                        // of its target is writable. The expected text names the target's folder,
                        // so the check has to follow the link.
                        const std::string unsafe = "/opt/Zelmora/Palisor/unsafe";
                        FakeSnapshotDriver elsewhere(unsafe);
                        ::chmod(unsafe.c_str(), 0777);
                        const std::string link = std::string(kLibraryDir) + "/libfakesnap-link.so";
                        EXPECT_EQ(::symlink(elsewhere.libraryPath().c_str(), link.c_str()), 0);
                        fake.writeDriverInfo({{"path", link}});
                        return unsafe + ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"DriverInfoNotOwnedByRoot",
                    [](FakeSnapshotDriver& fake) {
                        // This file decides which library gets loaded, so it is held to the same
                        // ownership and mode rule as the library.
                        fake.writeDriverInfo();
                        EXPECT_EQ(::chown(palisor::testing::kDriverInfoPath, palisor::testing::kUnprivilegedId, 0), 0);
                        return std::string(palisor::testing::kDriverInfoPath) +
                               ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"WritableDriverInfo",
                    [](FakeSnapshotDriver& fake) {
                        fake.writeDriverInfo();
                        ::chmod(palisor::testing::kDriverInfoPath, 0666);
                        return std::string(palisor::testing::kDriverInfoPath) +
                               ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"DriverInfoInAWritableDirectory",
                    [](FakeSnapshotDriver& fake) {
                        fake.writeDriverInfo();
                        ::chmod("/opt/Zelmora/Palisor/data", 0777);
                        return std::string(
                            "/opt/Zelmora/Palisor/data: not owned by root or writable by group or others");
                    }},
        RefusalCase{"DriverInfoLinkedToAnotherUsersFile",
                    [](FakeSnapshotDriver& fake) {
                        // The umask takes bits away from the mode given to mkdir (0777 becomes
                        // 0755 under 022), so a chmod has to follow to make the folder writable by
                        // others.
                        const std::string planted = "/opt/Zelmora/Palisor/planted";
                        ::mkdir(planted.c_str(), 0777);
                        ::chmod(planted.c_str(), 0777);
                        // The contents are a usable driver info, so only the folder the link leads
                        // to can cause the refusal.
                        palisor::testing::writeFile(planted + "/DRIVER_INFO", fake.driverInfoJson());
                        fake.writeDriverInfo();
                        ::unlink(palisor::testing::kDriverInfoPath);
                        EXPECT_EQ(::symlink((planted + "/DRIVER_INFO").c_str(), palisor::testing::kDriverInfoPath), 0);
                        return planted + ": not owned by root or writable by group or others";
                    }},
        RefusalCase{"NotALibrary",
                    [](FakeSnapshotDriver& fake) {
                        // The path passes the ownership and mode check here, and the refusal comes
                        // from opening the file. The expected text ends at the path, which leaves
                        // the wording after it free.
                        palisor::testing::writeFile(fake.libraryPath(), "not an ELF file");
                        fake.writeDriverInfo();
                        return std::string("failed to open driver lib (") + fake.libraryPath();
                    }}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// Others may add names to a sticky folder of root's but not replace root's entries, so such a folder on the way
// (a build tree under /tmp) does not refuse the library; an entry of another user's in it still does.
TEST(SnapshotDriver, RootsStickyFolderOnTheWayIsTrustedButNotAnotherUsersEntry)
{
    inSandbox([] {
        const std::string sticky = "/opt/Zelmora/Palisor/shared";
        ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        FakeSnapshotDriver fake(sticky + "/lib");
        fake.writeDriverInfo();
        EXPECT_EQ(driver().initialize(nullptr, nullptr), 0);

        // The first half has already loaded the library, so the changed owner is tested on the
        // resolver directly and not through a second initialize. The sticky parent is still
        // accepted, and the reason names the folder below it.
        ASSERT_EQ(::chown((sticky + "/lib").c_str(), palisor::testing::kUnprivilegedId, 0), 0);
        std::string resolved;
        std::string reason;
        EXPECT_FALSE(agentbackuputils::resolveTrustedLibraryPath(fake.libraryPath(), resolved, reason));
        EXPECT_EQ(reason, sticky + "/lib: not owned by root or writable by group or others");
    });
}

TEST(SnapshotDriver, OnlyTheFirst1024BytesAreParsed)
{
    inSandbox([] {
        FakeSnapshotDriver fake(kLibraryDir);
        fake.writeDriverInfo();
        std::string json = "/* comments are allowed */\n" + fake.driverInfoJson();
        // Spaces fill the text up to exactly 1024 bytes, so what is appended next starts at the
        // first byte past the limit. The JSON must not be longer than that beforehand: the
        // unsigned subtraction would wrap round to a huge count and append would throw.
        json.append(1024 - json.size(), ' ');
        json += "this text lies past the limit";
        palisor::testing::writeFile(palisor::testing::kDriverInfoPath, json);
        EXPECT_EQ(driver().initialize(nullptr, nullptr), 0);
    });
}

} // namespace
