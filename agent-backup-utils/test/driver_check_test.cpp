#include <agent-backup-utils/platform/linux/driver-check.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/platform/unix/executor.h>

#include "support/captured_log.h"
#include "support/sleep_recorder.h"

#include <palisor/testing/fake_bin.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace abu = agentbackuputils;
using palisor::testing::FakeBin;

namespace {

const std::vector<std::string> kHostTools = {"lsmod", "modprobe",         "dkms",  "dpkg", "apt-get", "rpm",
                                             "yum",   "update-initramfs", "dracut"};
constexpr const char* kKernel = "6.1.0-9-amd64";

// The host tools are stand-ins that record their calls; retry pauses return at once.
class DriverCheckTest : public testing::Test {
protected:
    DriverCheckTest() : bin(kHostTools) { executor.setAbortflag(&abort); }

    abu_test::CapturedLog log;
    FakeBin bin;
    const std::atomic<bool> abort{false};
    abu::Executor executor;
    const abu_test::SleepRecorder sleeps;
};

TEST(DriverCheckRules, OsFamilyAndDriverTokens)
{
    EXPECT_EQ(abu::getOsFamily("Ubuntu 22.04"), abu::OsFamily::DEBIAN);
    EXPECT_EQ(abu::getOsFamily("Debian 12"), abu::OsFamily::DEBIAN);
    EXPECT_EQ(abu::getOsFamily("CentOS 7"), abu::OsFamily::REDHAT);
    EXPECT_EQ(abu::getOsFamily("RedHat Enterprise 8"), abu::OsFamily::REDHAT);
    EXPECT_EQ(abu::getOsFamily("RedHat Fedora 38"), abu::OsFamily::REDHAT);
    EXPECT_EQ(abu::getOsFamily("CentOS on Ubuntu"), abu::OsFamily::REDHAT);
    EXPECT_EQ(abu::getOsFamily("Fedora 38"), abu::OsFamily::UNKNOWN);
    EXPECT_EQ(abu::getOsFamily("ubuntu 22.04"), abu::OsFamily::UNKNOWN);

    for (const char* good : {"zelmsnap", "zelm-snap", "v1.2.3+build_4"}) {
        EXPECT_TRUE(abu::isValidDriverToken(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "a b", "x;reboot", "../x", "a/b", "$(id)", "name\n"}) {
        EXPECT_FALSE(abu::isValidDriverToken(bad)) << bad;
    }
}

TEST(DriverCheckRules, LoadedMeansTheExactModuleName)
{
    const std::string listing = "Module                  Size  Used by\n"
                                "fakesnap_extra         16384  0\n"
                                "FAKESNAP               16384  0\n"
                                "ext4                  999424  2 fakesnap\n";
    EXPECT_FALSE(abu::isModuleLoaded(listing, "fakesnap"));
    EXPECT_TRUE(abu::isModuleLoaded(listing + "fakesnap               16384  0\n", "fakesnap"));
    EXPECT_FALSE(abu::isModuleLoaded("", ".."));

    // A module the kernel shows under /sys/module counts even when the listing lacks it.
    std::string present;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/module")) {
        present = entry.path().filename();
        break;
    }
    if (!present.empty()) {
        EXPECT_TRUE(abu::isModuleLoaded("", present)) << present;
    }
}

struct HeaderCase {
    std::string label;
    std::string os_type;
    // tool -> (status, stdout, stderr)
    std::map<std::string, std::tuple<int, std::string, std::string>> answers;
    int result;
    std::vector<std::string> calls;
    std::string logged;
};

class KernelHeaderStep : public DriverCheckTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(KernelHeaderStep, ChecksThenInstalls)
{
    const HeaderCase& c = GetParam();
    for (const auto& [tool, answer] : c.answers) {
        bin.answer(tool, std::get<0>(answer), std::get<1>(answer), std::get<2>(answer));
    }
    EXPECT_EQ(abu::checkAndInstallKernelHeader(executor, kKernel, c.os_type), c.result);
    EXPECT_EQ(bin.calls(), c.calls);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
}

const std::string kDebianPackage = std::string("linux-headers-") + kKernel;
const std::string kRedHatPackage = std::string("kernel-devel-") + kKernel;
const std::string kInterrupted =
    "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem.\n";

INSTANTIATE_TEST_SUITE_P(
    Hosts, KernelHeaderStep,
    testing::Values(HeaderCase{"DebianInstalled",
                               "Ubuntu 22.04",
                               {{"dpkg", {0, "ii  " + kDebianPackage + "  6.1.27-1  amd64  Header files\n", ""}}},
                               0,
                               {"dpkg -l"},
                               "kernel header " + kDebianPackage + " is already installed."},
                    HeaderCase{"DebianRemovedIsNotInstalled",
                               "Debian 12",
                               {{"dpkg", {0, "rc  " + kDebianPackage + "  6.1.27-1  amd64  Header files\n", ""}}},
                               0,
                               {"dpkg -l", "apt-get install -y " + kDebianPackage},
                               "kernel header " + kDebianPackage + " is not installed, try to install it"},
                    HeaderCase{"DebianInstallFails",
                               "Ubuntu 20.04",
                               {{"apt-get", {100, "", "E: Unable to locate package\n"}}},
                               -1,
                               {"dpkg -l", "apt-get install -y " + kDebianPackage},
                               "exec command apt-get install -y " + kDebianPackage + " failed"},
                    HeaderCase{"DebianInterruptedThenFixed",
                               "Ubuntu 22.04",
                               {{"apt-get", {100, "", kInterrupted}}},
                               0,
                               {"dpkg -l", "apt-get install -y " + kDebianPackage, "dpkg --configure -a"},
                               "dpkg interrupted, try to fix it"},
                    HeaderCase{"DebianInterruptedFixFails",
                               "Ubuntu 22.04",
                               {{"apt-get", {100, "", kInterrupted}}, {"dpkg", {1, "", ""}}},
                               -1,
                               {"dpkg -l", "apt-get install -y " + kDebianPackage, "dpkg --configure -a"},
                               "dpkg interrupted, try to fix it"},
                    HeaderCase{"ListingFails",
                               "Debian 12",
                               {{"dpkg", {2, "", "dpkg: error\n"}}},
                               -1,
                               {"dpkg -l"},
                               "exec command dpkg -l failed"},
                    HeaderCase{"RedHatInstalled",
                               "CentOS 7",
                               {{"rpm", {0, "bash-5.1\n" + kRedHatPackage + "\n", ""}}},
                               0,
                               {"rpm -qa"},
                               "kernel header " + kRedHatPackage + " is already installed."},
                    HeaderCase{"RedHatInstalls",
                               "RedHat Enterprise 9",
                               {},
                               0,
                               {"rpm -qa", "yum install -y " + kRedHatPackage},
                               "try to install it"},
                    HeaderCase{"UnsupportedOs", "Arch Linux", {}, -1, {}, "unsupported os type: Arch Linux"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.label; });

TEST_F(DriverCheckTest, DkmsBuildAndModuleLoad)
{
    EXPECT_EQ(abu::checkAndInstallToDKMS(executor, kKernel, "fakesnap", "1.0.0"), 0);
    EXPECT_EQ(abu::loadDriver(executor, "fakesnap"), 0);
    EXPECT_EQ(abu::checkAndInstallToDKMS(executor, kKernel, "fakesnap", "1.0;reboot"), -1);
    EXPECT_EQ(bin.calls(), (std::vector<std::string>{"dkms install fakesnap/1.0.0 -k " + std::string(kKernel),
                                                     "modprobe fakesnap"}));
    EXPECT_TRUE(log.contains("invalid driver name 'fakesnap' or version '1.0;reboot'")) << log.text();

    bin.answer("dkms", 10, "", "Error! Bad return status\n");
    bin.answer("modprobe", 1, "", "modprobe: FATAL: Module fakesnap not found\n");
    EXPECT_EQ(abu::checkAndInstallToDKMS(executor, kKernel, "fakesnap", "1.0.0"), -1);
    EXPECT_EQ(abu::loadDriver(executor, "fakesnap"), -1);
    EXPECT_TRUE(log.contains("exec command modprobe fakesnap failed")) << log.text();
}

struct InitrdCase {
    std::string label;
    std::vector<std::string> existing;
    std::string os_type;
    int result;
    std::string chosen; // empty when nothing is backed up
    std::string update; // the expected update call, empty for none
    std::string logged;
};

class InitrdStep : public testing::TestWithParam<InitrdCase> {};

TEST_P(InitrdStep, BacksUpAndRegenerates)
{
    palisor::testing::runInPrivateMounts({"/boot"}, [] {
        const InitrdCase& c = GetParam();
        abu_test::CapturedLog log;
        FakeBin bin(kHostTools);
        const std::atomic<bool> abort{false};
        abu::Executor executor;
        executor.setAbortflag(&abort);
        for (const std::string& name : c.existing) {
            palisor::testing::writeFile("/boot/" + name, "image of " + name);
        }
        EXPECT_EQ(abu::backupAndUpdateInitrd(executor, kKernel, c.os_type), c.result);
        std::vector<std::string> calls;
        if (!c.update.empty()) {
            calls.push_back(c.update);
        }
        EXPECT_EQ(bin.calls(), calls);
        if (!c.chosen.empty()) {
            EXPECT_EQ(palisor::testing::readFile(c.chosen + ".old-zelm"), palisor::testing::readFile(c.chosen));
        }
        for (const auto& entry : std::filesystem::directory_iterator("/boot")) {
            const std::string path = entry.path();
            EXPECT_TRUE(path.ends_with(".old-zelm") ? path == c.chosen + ".old-zelm" : true) << path;
        }
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    });
}

const std::string kBoot = "/boot/";
INSTANTIATE_TEST_SUITE_P(
    Layouts, InitrdStep,
    testing::Values(
        InitrdCase{"DebianFirstCandidate",
                   {std::string("initrd.img-") + kKernel, std::string("initrd-") + kKernel},
                   "Ubuntu 22.04",
                   0,
                   kBoot + "initrd.img-" + kKernel,
                   std::string("update-initramfs -u -k ") + kKernel,
                   "Found existing initrd file : " + kBoot + "initrd.img-" + kKernel},
        InitrdCase{"OnlyTheFourthCandidate",
                   {std::string("initrd-") + kKernel},
                   "CentOS 7",
                   0,
                   kBoot + "initrd-" + kKernel,
                   "dracut -f " + kBoot + "initrd-" + kKernel + " " + kKernel,
                   "Found existing initrd file : " + kBoot + "initrd-" + kKernel},
        InitrdCase{"RedHatImgName",
                   {std::string("initramfs-") + kKernel + ".img"},
                   "RedHat Enterprise 8",
                   0,
                   kBoot + "initramfs-" + kKernel + ".img",
                   "dracut -f " + kBoot + "initramfs-" + kKernel + ".img " + kKernel,
                   "Found existing initrd file"},
        InitrdCase{"NoCandidate", {"initrd.img-5.10.0-1-amd64"}, "Ubuntu 22.04", -1, "", "", "initrd file not found"},
        InitrdCase{"UnsupportedOsBacksUpNothing",
                   {std::string("initrd.img-") + kKernel},
                   "Gentoo",
                   -1,
                   "",
                   "",
                   "unsupported os type: Gentoo"}),
    [](const testing::TestParamInfo<InitrdCase>& info) { return info.param.label; });

// The whole check through the loader's instance, with the stand-in plug-in naming module "fakesnap".
struct Notified {
    std::mutex lock;
    std::vector<std::pair<abu::SnapshotDriver::LogType, std::string>> events;
    std::vector<bool> checked_when_notified;
};

void runWholeCheck(const std::string& os_type, const std::function<void(FakeBin&)>& answers,
                   const std::function<void(FakeBin&, Notified&, const abu_test::CapturedLog&)>& verify)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", "/boot"}, [&] {
        abu_test::CapturedLog log;
        FakeBin bin(kHostTools);
        answers(bin);
        palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
        fake.writeDriverInfo();
        const abu_test::SleepRecorder sleeps;

        Notified notified;
        auto& driver = abu::SnapshotDriver::getInstance();
        ASSERT_EQ(driver.initialize(
                      [&](abu::SnapshotDriver::LogType type, const std::string& text) {
                          std::lock_guard<std::mutex> guard(notified.lock);
                          notified.events.emplace_back(type, text);
                          notified.checked_when_notified.push_back(driver.isDriverChecked());
                      },
                      nullptr),
                  0);
        driver.startCheckingDriver(kKernel, os_type);
        EXPECT_EQ(driver.deInitilize(), 0);
        EXPECT_TRUE(driver.isDriverChecked());
        EXPECT_TRUE(log.contains("check driver loaded done")) << log.text();
        EXPECT_EQ(notified.checked_when_notified, std::vector<bool>(notified.events.size(), false));
        verify(bin, notified, log);
    });
}

using Events = std::vector<std::pair<abu::SnapshotDriver::LogType, std::string>>;
const Events kStartFinish = {{abu::SnapshotDriver::PC_DRIVER_CHECK_START, "{}"},
                             {abu::SnapshotDriver::PC_DRIVER_CHECK_FINISH, "{}"}};
const Events kInstallAttempt = {{abu::SnapshotDriver::PC_DRIVER_CHECK_START, "{}"},
                                {abu::SnapshotDriver::PC_DRIVER_TRY_INSTALL, "{}"},
                                {abu::SnapshotDriver::PC_DRIVER_CHECK_FINISH, "{}"}};

TEST(DriverCheck, LoadedModuleNeedsNothingElse)
{
    runWholeCheck(
        "Ubuntu 22.04", [](FakeBin& bin) { bin.answer("lsmod", 0, "Module Size Used by\nfakesnap 16384 0\n"); },
        [](FakeBin& bin, Notified& notified, const abu_test::CapturedLog& log) {
            EXPECT_EQ(bin.calls(), std::vector<std::string>{"lsmod"});
            EXPECT_EQ(notified.events, kStartFinish);
            EXPECT_TRUE(log.contains("Driver is already loaded.")) << log.text();
        });
}

TEST(DriverCheck, MissingModuleIsBuiltInstalledAndLoaded)
{
    runWholeCheck(
        "Debian 12",
        [](FakeBin& bin) {
            bin.answer("lsmod", 0, "Module Size Used by\nfakesnap_old 16384 0\n");
            palisor::testing::writeFile(std::string("/boot/initrd.img-") + kKernel, "initrd");
        },
        [](FakeBin& bin, Notified& notified, const abu_test::CapturedLog&) {
            EXPECT_EQ(bin.calls(), (std::vector<std::string>{"lsmod", "dpkg -l", "apt-get install -y " + kDebianPackage,
                                                             "dkms install fakesnap/1.0.0 -k " + std::string(kKernel),
                                                             "update-initramfs -u -k " + std::string(kKernel),
                                                             "modprobe fakesnap"}));
            EXPECT_EQ(notified.events, kInstallAttempt);
            EXPECT_EQ(palisor::testing::readFile(std::string("/boot/initrd.img-") + kKernel + ".old-zelm"), "initrd");
        });
}

TEST(DriverCheck, FailedBuildStopsTheInstallButEndsTheCheck)
{
    runWholeCheck(
        "Ubuntu 22.04",
        [](FakeBin& bin) {
            bin.answer("dpkg", 0, "ii  " + kDebianPackage + " 1 amd64 headers\n");
            bin.answer("dkms", 1, "", "Error! Build failed\n");
        },
        [](FakeBin& bin, Notified& notified, const abu_test::CapturedLog&) {
            EXPECT_EQ(bin.calls(), (std::vector<std::string>{
                                       "lsmod", "dpkg -l", "dkms install fakesnap/1.0.0 -k " + std::string(kKernel)}));
            EXPECT_EQ(notified.events, kInstallAttempt);
        });
}

TEST(DriverCheck, UnsupportedOsEndsAtTheHeaderStep)
{
    runWholeCheck(
        "Slackware 15", [](FakeBin&) {},
        [](FakeBin& bin, Notified& notified, const abu_test::CapturedLog& log) {
            EXPECT_EQ(bin.calls(), std::vector<std::string>{"lsmod"});
            EXPECT_EQ(notified.events, kInstallAttempt);
            EXPECT_TRUE(log.contains("unsupported os type: Slackware 15")) << log.text();
        });
}

TEST(DriverCheck, FailedListingEndsTheCheck)
{
    runWholeCheck(
        "Ubuntu 22.04",
        [](FakeBin& bin) { bin.answer("lsmod", 1, "", "lsmod: ERROR: could not open /proc/modules\n"); },
        [](FakeBin& bin, Notified& notified, const abu_test::CapturedLog& log) {
            EXPECT_EQ(bin.calls(), std::vector<std::string>{"lsmod"});
            EXPECT_EQ(notified.events, kStartFinish);
            EXPECT_TRUE(log.contains("listModules failed")) << log.text();
            EXPECT_TRUE(log.contains("check driver loaded failed")) << log.text();
        });
}

} // namespace
