// The real palisor-agent-service program's self-update at start-up, with the management server's scripted answers
// offering releases an attacker who holds old signed releases could offer: only a newer release signed for this
// build and platform runs its "install.run", and nothing is left in "/tmp" either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "support/installer_release.h"
#include "support/service_daemon_host.h"

namespace {

using namespace std::chrono_literals;
using Rest = palisor::testing::LoopbackManagementRest;
using palisor::testing::namesIn;
using service_test::InstallerRelease;
using service_test::InstallerReleases;
using service_test::kServiceLog;
using service_test::ServiceHost;

// Outside every folder of the agent: only an installer that ran can write it.
constexpr const char* kRanMarker = "/usr/local/etc/installer-ran";
// The service reads its settings from this file below its working directory, so the signing key it
// is to trust has to be written here.
const std::string kConfig = std::string(kServiceWorkingDir) + "/data/config.txt";

void registerWith(const Rest& rest)
{
    service_test::registerAt("127.0.0.1:" + std::to_string(rest.port()));
}

// Reads the whole log afresh on each call, so that it can serve as the condition of a wait. It
// cannot tell one run of the service from another, which is why the loop below removes the log
// between runs.
bool logHas(const std::string& text)
{
    return palisor::testing::readFile(kServiceLog).find(text) != std::string::npos;
}

TEST(AgentUpdateDaemon, OnlyANewerReleaseSignedForThisBuildAndPlatformRuns)
{
    palisor::testing::runInPrivateMounts(service_test::kServicePaths, [] {
        Rest rest;
        rest.serveApplianceLogin();
        rest.serveDeviceRoutes(Rest::DeviceAccount{});
        rest.setStanding("PATCH", "/agent-backup/v1/device/7/upgrading", Rest::json(Json::Value(Json::objectValue)));
        ServiceHost host;
        host.start();
        registerWith(rest);
        // The first run only registers the device. The service is then stopped because the update
        // is tried at start-up: the key and each offer must be in place before the next start.
        ASSERT_EQ(host.stop(), 0);

        const InstallerReleases releases;
        palisor::testing::writeFile(kConfig, releases.trustLine());
        const std::string scratch = std::string(kServiceWorkingDir) + "/releases";
        std::filesystem::create_directories(scratch);
        // Each archive's script writes its own build number into the marker, so a marker that
        // should not exist also tells which release ran.
        const auto archiveOf = [&](const std::string& build) {
            return InstallerReleases::archiveRunning(scratch, "echo " + build + " > " + kRanMarker + "\n");
        };
        const std::string running = archiveOf("0818");
        const std::string older = archiveOf("0700");
        const std::string newer = archiveOf("0819");
        // Manifest and signature still belong together and name 0819, the announced build, so only
        // the comparison of the archive's bytes with the manifest's hash can refuse this release.
        InstallerRelease mixed = releases.release(newer, "0819");
        mixed.archive = older;
        struct Case {
            const char* name;
            const char* announced;
            InstallerRelease offered;
            const char* reason;
        };
        // The announced builds are all above the running 0818, so the announcement alone stops
        // none of these rows and the manifest or archive has to. In the first row 819 is
        // announced, the manifest says 818, and that is refused. The reasons print builds as
        // numbers, without the leading zero.
        const Case refused[] = {
            {"the running release again", "0819", releases.release(running, "0818"),
             "Installer manifest is of build 818, not the announced 819 above the running 818"},
            {"an older release announced as newer", "0819", releases.release(older, "0700"),
             "Installer manifest is of build 700, not the announced 819"},
            {"a newer release announced as another build", "0820", releases.release(newer, "0819"),
             "Installer manifest is of build 819, not the announced 820"},
            {"the manifest of one release with the archive of another", "0819", mixed,
             "Installer archive is not the one its manifest names"},
            {"a release for another platform", "0819",
             releases.release(newer, "0819", InstallerReleases::platformType() + 1),
             "Installer manifest is for platform"},
        };
        // Taken after registration and after the archives are built, so that a later difference
        // can only come from an update attempt.
        const std::vector<std::string> tmpBefore = namesIn("/tmp");
        const std::vector<std::string> etcBefore = namesIn("/usr/local/etc");
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            InstallerReleases::offer(rest, c.announced, c.offered);
            // Removed while the service is stopped, so that a reason found below was logged by
            // this case.
            std::filesystem::remove(kServiceLog);
            host.start();
            // The marker ends the wait too: an installer that wrongly ran is reported at once
            // rather than after 20 seconds.
            EXPECT_TRUE(palisor::testing::eventually(
                [] { return logHas("failed to try update agent") || std::filesystem::exists(kRanMarker); }, 20s));
            ASSERT_EQ(host.stop(), 0);
            EXPECT_FALSE(std::filesystem::exists(kRanMarker)) << palisor::testing::readFile(kRanMarker);
            EXPECT_TRUE(logHas(c.reason)) << palisor::testing::readFile(kServiceLog);
            EXPECT_TRUE(logHas("Installer signature verification failed"));
            EXPECT_EQ(namesIn("/tmp"), tmpBefore);
            EXPECT_EQ(namesIn("/usr/local/etc"), etcBefore);
            // Removing a missing file is no error. A marker left behind would end the next case's
            // wait early and fail it as well.
            std::filesystem::remove(kRanMarker);
        }

        // The archive and build that rows above used in mismatched offers, now consistent, which
        // shows that the refusals came from the mismatch and not from the setup.
        InstallerReleases::offer(rest, "0819", releases.release(newer, "0819"));
        host.start();
        EXPECT_TRUE(palisor::testing::eventually([] { return std::filesystem::exists(kRanMarker); }, 20s))
            << palisor::testing::readFile(kServiceLog);
        ASSERT_EQ(host.stop(), 0);
        EXPECT_EQ(palisor::testing::readFile(kRanMarker), "0819\n");
        EXPECT_EQ(namesIn("/tmp"), tmpBefore) << "the attempt's directory is gone once its installer ran";
    });
}

} // namespace
