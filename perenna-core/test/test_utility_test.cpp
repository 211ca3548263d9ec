#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "test/utility.h"

namespace {

using palisor::testing::TempDir;

// Binds a listening Unix socket at `path` on the third sleep of TryToConnect.
struct LateServer {
    static inline std::string path;
    static inline int sleeps = 0;
    static inline int sock = -1;

    static void onSleep(uint32_t)
    {
        if (++sleeps != 3) {
            return;
        }
        sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(sock, 4), 0);
    }
};

TEST(TestUtility, TryToConnectWaitsForTheServerThenGivesUp)
{
    const TempDir dir;
    LateServer::path = dir / "late.sock";
    {
        const orvik::SleepHook previous = orvik::setSleepHook(&LateServer::onSleep);
        orvik::SocketClient client(orvik::Path(LateServer::path), "MAGI");
        EXPECT_NO_THROW(orvik::test::SocketClientUtil::TryToConnect(client, orvik::ConvertEndian::None));
        orvik::setSleepHook(previous);
        EXPECT_EQ(LateServer::sleeps, 3);
        EXPECT_TRUE(client.isConnected());
        ::close(LateServer::sock);
    }
    const palisor::testing::SleepRecorder<&orvik::setSleepHook> sleeps;
    orvik::SocketClient nobody(orvik::Path(dir / "missing.sock"), "MAGI");
    EXPECT_THROW(orvik::test::SocketClientUtil::TryToConnect(nobody, orvik::ConvertEndian::None),
                 orvik::exception::Disconnect);
    EXPECT_EQ(sleeps.requested().size(), 501u);
}

TEST(TestUtility, FileComparison)
{
    const TempDir dir;
    const std::string big(3 * 1024 * 1024 + 5, 'a');
    std::string bigChangedLast = big;
    bigChangedLast.back() = 'b';
    struct Case {
        std::string first;
        std::string second;
        bool identical;
    };
    const Case cases[] = {
        {"", "", true},         {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "abcd", false}, {big, big, true},     {big, bigChangedLast, false},
    };
    for (const Case& c : cases) {
        palisor::testing::writeFile(dir / "first", c.first);
        palisor::testing::writeFile(dir / "second", c.second);
        EXPECT_EQ(orvik::test::isFileContentIdentical(dir / "first", dir / "second"), c.identical)
            << c.first.size() << " vs " << c.second.size();
    }
    EXPECT_FALSE(orvik::test::isFileContentIdentical(dir / "missing", dir / "missing"));
    EXPECT_FALSE(orvik::test::isFileContentIdentical(dir / "first", dir / "missing"));
}

TEST(TestUtility, RandomFilesAreNewAndPrivateToTheirOwnerForWriting)
{
    const TempDir dir;
    const size_t size = 2 * 1024 * 1024 + 17;
    orvik::test::generateRandomFile(dir / "text", size);
    orvik::test::generateRandomBlobFile(dir / "blob", size);

    const std::string text = palisor::testing::readFile(dir / "text");
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(text.find_first_not_of("0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(dir / "blob"), size);
    EXPECT_FALSE(orvik::test::isFileContentIdentical(dir / "text", dir / "blob"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "blob").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { orvik::test::generateRandomBlobFile(dir / "text", 1); }, "file: " + dir / "text" + " already exists");
    EXPECT_EQ(palisor::testing::readFile(dir / "text"), text);
    orvik::test::generateRandomFile(dir / "empty", 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST(TestUtility, DockerVolumeWithoutContainerIsUnderTheMountRoot)
{
    {
        const palisor::testing::ScopedEnv unset("DOCKET_VOLUMES_PATH", std::nullopt);
        EXPECT_EQ(orvik::test::getDockerVolumePath(std::nullopt, "vol").str(), "/docker-volumes/vol/_data");
    }
    const palisor::testing::ScopedEnv root("DOCKET_VOLUMES_PATH", "/mnt/volumes");
    EXPECT_EQ(orvik::test::getDockerVolumePath(std::nullopt, "vol").str(), "/mnt/volumes/vol/_data");
    palisor::testing::expectError<orvik::exception::InvalidArgument>([] { orvik::test::getDockerVolumePath("c", ""); },
                                                                     "Should not provide empty argument");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { orvik::test::getDockerVolumePath("", "vol"); }, "Should not provide empty argument");
}

// /bin/docker is run by absolute path: a stand-in script goes into a private /usr/bin.
TEST(TestUtility, DockerVolumeOfAContainerComesFromItsMounts)
{
    const TempDir saved;
    std::filesystem::copy_file("/usr/bin/dash", saved / "sh");
    palisor::testing::runInPrivateMounts({"/usr/bin"}, [&] {
        std::filesystem::copy_file(saved / "sh", "/usr/bin/sh");
        const auto answer = [](const std::string& output) {
            palisor::testing::writeFile("/usr/bin/docker", "#!/usr/bin/sh\nprintf '%s' '" + output + "'\n");
            ASSERT_EQ(::chmod("/usr/bin/docker", 0755), 0);
        };
        const palisor::testing::ScopedEnv unset("DOCKET_VOLUMES_PATH", std::nullopt);
        answer("/var/lib/docker/volumes/vol/_data;/srv;");
        EXPECT_EQ(orvik::test::getDockerVolumePath("c", "vol").str(), "/docker-volumes/vol/_data");

        const std::string missing[] = {
            "/srv;/var/lib/docker/volumes/other/_data;",
            "/srv;/var/lib/docker/volumes/vol/_data",
            std::string(8200, 'x') + ";/var/lib/docker/volumes/vol/_data;",
        };
        for (const std::string& output : missing) {
            answer(output);
            palisor::testing::expectError<orvik::exception::Exception>(
                [] { orvik::test::getDockerVolumePath("c", "vol"); },
                "Cannot find docker container [c] with volume [/var/lib/docker/volumes/vol/_data]");
        }
    });
}

} // namespace
