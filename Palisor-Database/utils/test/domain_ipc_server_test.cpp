/*
 * Runs IpcServer and IpcClient in separate processes and checks which peers each side accepts. The
 * usual path is to open the server, fork a client with startClient, let isReady accept and vet the
 * peer, exchange one message pair in serveOnce, and reap the child with exitCodeOf. A client child
 * reports only through its exit code, because gtest failures recorded in a forked process do not
 * reach the parent by themselves. The tests that need a second user skip unless they run as root.
 */
#include <kst-utils/platform/linux/domain-ipc.h>

#include <palisor/testing/forked_child.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using KSTUtils::DomainIpc::IpcClient;
using KSTUtils::DomainIpc::IpcServer;

namespace {

// Numbered in the order a client passes the stages, so the code tells where it stopped.
enum ChildExit { kAnswered = 0, kNoConnection = 10, kNoRequestSent = 11, kNoReply = 12, kWrongReply = 13 };

// A child process that connects as the proxy does, asks once and checks the answer; its exit code tells how far
// it got. With `asUser` it first drops to that user.
pid_t startClient(const std::string& path, uid_t asUser = 0)
{
    // A failed fork also leaves through this branch with -1, so the code below runs in a child
    // only.
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // Groups and gid go before the uid, because a process that has given up root may no longer
    // change them.
    if (asUser != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
        ::_exit(kNoConnection);
    }
    // The child leaves through _exit on each path, which skips destructors and exit handlers for
    // state copied from the parent.
    IpcClient client;
    if (client.connect(path, 3000) != 0) {
        ::_exit(kNoConnection);
    }
    if (client.send("request", nullptr) != 0) {
        ::_exit(kNoRequestSent);
    }
    std::string reply;
    KSTUtils::abort_t carryOn = 0;
    if (client.recv(reply, &carryOn) != 0) {
        ::_exit(kNoReply);
    }
    ::_exit(reply == "reply" ? kAnswered : kWrongReply);
}

// A refused client either fails to send or finds the connection closed, depending on timing.
bool wasRefused(int exitCode)
{
    // kNoConnection does not count: the connect itself must succeed, so that the refusal is known
    // to come from the server's check. A failed user switch ends with that code too.
    return exitCode == kNoRequestSent || exitCode == kNoReply;
}

int exitCodeOf(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal yields -1, which matches no ChildExit value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t modeOf(const std::string& path)
{
    // lstat describes the path itself, not a link's target. The result keeps the file type bits,
    // so callers mask with 07777 to compare permissions.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

// The exchange of one accepted client.
void serveOnce(IpcServer& server)
{
    // Call this only after isReady has returned true, when a client is connected.
    std::string request;
    EXPECT_EQ(server.recv(request, nullptr), 0);
    EXPECT_EQ(request, "request");
    EXPECT_EQ(server.send("reply", nullptr), 0);
}

} // namespace

TEST(IpcServer, ServesTheChildItStartedOnASocketOnlyItsUserCanUse)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "proxy.sock";
    // A bind to an existing name fails, so open has to clear this file away first.
    std::ofstream(path) << "stale";
    IpcServer server;
    ASSERT_EQ(server.open(path), 0);
    EXPECT_TRUE(S_ISSOCK(modeOf(path))) << "a stale file is replaced";
    EXPECT_EQ(modeOf(path) & 07777, 0600u);

    // Forked after open, so the client finds a listening socket.
    const pid_t child = startClient(path);
    ASSERT_TRUE(server.isReady(child));
    serveOnce(server);
    EXPECT_EQ(exitCodeOf(child), kAnswered);

    server.close();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file goes with the server";
    EXPECT_FALSE(server.isReady()) << "a closed server has nothing to wait for";
}

TEST(IpcServer, RefusesPeersOfAnotherUserOrAnotherProcess)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a client of another user";
    }
    palisor::testing::TempDir dir;
    // The other user must be able to enter the directory, or its connect would fail before the
    // server sees it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "proxy.sock";
    IpcServer server;
    ASSERT_EQ(server.open(path), 0);
    // Past the file mode, the peer check is what stops a stranger.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    const pid_t stranger = startClient(path, palisor::testing::kUnprivilegedId);
    // The expected pid is the right one here, so only the user differs.
    EXPECT_FALSE(server.isReady(stranger));
    EXPECT_TRUE(wasRefused(exitCodeOf(stranger)));

    const pid_t impostor = startClient(path);
    // Now the user matches and the expected pid is wrong.
    EXPECT_FALSE(server.isReady(impostor + 1000000));
    EXPECT_TRUE(wasRefused(exitCodeOf(impostor)));

    // Without a pid, a process of the server's own user is accepted. This also shows that the
    // server still listens after two refusals.
    const pid_t anyOwnPeer = startClient(path);
    ASSERT_TRUE(server.isReady());
    serveOnce(server);
    EXPECT_EQ(exitCodeOf(anyOwnPeer), kAnswered);
}

TEST(IpcClient, RefusesAListenerOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a listener of another user";
    }
    palisor::testing::TempDir dir;
    // The listener gives up root before it creates its socket file here, so others need write
    // access.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "foreign.sock";
    int ready[2];
    // The pipe tells the parent when the socket is open; without it the client could connect too
    // early.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t listener = ::fork();
    if (listener == 0) {
        ::close(ready[0]);
        IpcServer foreign;
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(palisor::testing::kUnprivilegedId) == 0 &&
                             ::setuid(palisor::testing::kUnprivilegedId) == 0;
        if (!dropped || foreign.open(path) != 0 || ::chmod(path.c_str(), 0666) != 0) {
            ::_exit(1);
        }
        (void)!::write(ready[1], "r", 1);
        // Keeps the socket alive until the client has tried it; the outcome is not needed.
        foreign.isReady();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // A listener that failed exits without writing. The parent has closed its own write end, so
    // the read then returns 0 and the test stops instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    IpcClient client;
    EXPECT_EQ(client.connect(path, 3000), -1);
    EXPECT_EQ(exitCodeOf(listener), 0);
}

TEST(IpcServer, PathsThatDoNotFitTheAddressAreRefused)
{
    palisor::testing::TempDir dir;
    // The slash and the padding always add up to 109 characters: a directory of 20 gives 20 + 1 +
    // 88. The address field holds 108 bytes.
    const std::string longPath = dir.path() + "/" + std::string(108 - dir.path().size(), 's');
    ASSERT_EQ(longPath.size(), 109u);
    IpcServer server;
    EXPECT_EQ(server.open(""), -1);
    EXPECT_EQ(server.open(longPath), -1);
    EXPECT_NE(::access(longPath.c_str(), F_OK), 0);
    // 107 characters plus the closing zero is what a silently shortened name would have kept.
    EXPECT_NE(::access(longPath.substr(0, 107).c_str(), F_OK), 0) << "no truncated name either";
    IpcClient client;
    EXPECT_EQ(client.connect(longPath, 3000), -1);
    EXPECT_EQ(client.connect(dir / "nobody.sock", 3000), -1);
}

TEST(IpcServer, WorksWithDescriptorsAboveTheSelectLimit)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "high.sock";
    // The descriptor limit and table belong to the whole process, so they are changed in a child
    // and not for the tests that follow.
    palisor::testing::runInForkedChild(
        [] {
            // The limit of 4096 leaves room above the descriptors taken up to 2048.
            rlimit limit{4096, 4096};
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
            // Every descriptor below 2048 taken, so the server's sockets land above them.
            for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 2048;
                 fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            }
        },
        [&] {
            IpcServer server;
            ASSERT_EQ(server.open(path), 0);
            // The forked client inherits the crowded table, so its own socket gets a high number
            // as well.
            const pid_t child = startClient(path);
            ASSERT_TRUE(server.isReady(child));
            serveOnce(server);
            EXPECT_EQ(exitCodeOf(child), kAnswered);
        });
}
