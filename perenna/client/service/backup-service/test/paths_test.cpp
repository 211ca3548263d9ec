/*
 * Checks the process-wide path provider: without an implementation it answers with empty strings,
 * and with one it passes on that object's answers. The provider is a singleton, so an
 * implementation installed by one test stays for the next, and each test installs what it needs
 * first. The utility library's own path object is compared with it as well.
 */
#include <gtest/gtest.h>

#include "agent-backup-utils/utils/paths.h"
#include "platform/linux/paths-impl.h"
#include "platform/paths.h"

namespace {

// Counts live instances through a reference, so the counter must outlive the installed object. An
// empty data directory falls back to the base class's answer.
class CountedPaths : public PathsImpl {
public:
    explicit CountedPaths(int& alive, std::string dataDir = "") : _alive(alive), _dataDir(std::move(dataDir))
    {
        ++_alive;
    }
    ~CountedPaths() override { --_alive; }
    std::string getDataDir() const override { return _dataDir.empty() ? PathsImpl::getDataDir() : _dataDir; }

private:
    int& _alive;
    std::string _dataDir;
};

std::vector<std::string> allAnswers()
{
    const Paths& paths = Paths::instance();
    return {paths.getDataDir(),  paths.getInstallDir(), paths.getTempDir(),
            paths.getDedupDir(), paths.getCertsFile(),  paths.getRunningFile()};
}

TEST(Paths, EmptyUntilInstalledThenTheLinuxAnswers)
{
    Paths::instance().setImpl(nullptr);
    for (const std::string& answer : allAnswers()) {
        EXPECT_EQ(answer, "");
    }

    Paths::instance().setImpl(new PathsImpl);
    EXPECT_EQ(allAnswers(),
              (std::vector<std::string>{"/opt/Zelmora/Palisor/data", "/opt/Zelmora/Palisor", "/tmp",
                                        "/opt/Zelmora/Palisor/data/dedup", "/opt/Zelmora/Palisor/data/certs.pem",
                                        "/opt/Zelmora/Palisor/data/running"}));

    // The utility code compiled into the service must agree.
    const auto& utils = agentbackuputils::Paths::getInstance();
    EXPECT_EQ(utils.getWorkingSpacePath(), Paths::instance().getDataDir());
    EXPECT_EQ(utils.getAppFolderPath(), Paths::instance().getInstallDir());
    EXPECT_EQ(utils.getTmpPath(), Paths::instance().getTempDir());
}

TEST(Paths, ReplacingReleasesThePreviousAndDerivedNamesFollowTheDataDir)
{
    int alive = 0;
    Paths::instance().setImpl(new CountedPaths(alive));
    EXPECT_EQ(alive, 1);
    Paths::instance().setImpl(new CountedPaths(alive, "/srv/agent"));
    EXPECT_EQ(alive, 1);
    // Only the data directory is overridden, so this name shows that the base class builds it
    // through the virtual call.
    EXPECT_EQ(Paths::instance().getDedupDir(), "/srv/agent/dedup");
    EXPECT_EQ(Paths::instance().getCertsFile(), "/srv/agent/certs.pem");
    EXPECT_EQ(Paths::instance().getRunningFile(), "/srv/agent/running");
    EXPECT_EQ(Paths::instance().getInstallDir(), "/opt/Zelmora/Palisor");
    // Replaces the counted object while the local counter its destructor decrements still exists.
    Paths::instance().setImpl(new PathsImpl);
    EXPECT_EQ(alive, 0);
}

} // namespace
