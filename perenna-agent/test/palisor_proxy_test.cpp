/*
 * Runs the real worker program as a child process and checks from outside how it starts, serves,
 * refuses peers and ends. A running worker is reached through its control socket: a Client
 * connects there, createSession returns the path of a stream socket, and a second Client on that
 * path holds the stream open. The end of the last stream or a signal ends the worker, after which
 * its exit status, its socket files and the status that WorkerLock reads from the repository tell
 * how it went. Sockets and shared memory have fixed places, so these tests run in private
 * namespaces or mounts. The tests of the socket folder call prepareSocketDir directly and need no
 * worker.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/command.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_repository.h"
#include "support/running_proxy.h"
#include "support/worker_status_file.h"
#include "worker/dead_worker_memory.h"
#include "zelmdedup-agent/backup/statistic.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace {

using namespace DedupAgent::Worker;
using agent_test::ask;
using agent_test::createSession;
using agent_test::inSocketNamespace;
using agent_test::ProxyProcess;
using agent_test::RunningProxy;
using agent_test::StreamPrefix;
using palisor::testing::eventually;
using palisor::testing::expectError;
using palisor::testing::TempDir;
namespace ex = orvik::exception;

// Looks at the path itself without following it, so a dangling link counts as existing. An lstat
// failure other than a path that is not there also counts as existing, so an expectation that a
// file is gone cannot pass merely because the path could not be examined.
bool exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

// Returns the type bits together with the permissions of the path itself, or 0 when lstat fails.
// Callers mask with 07777 to compare permissions alone, or compare with S_IFSOCK | 0600 to check
// in one step that the path is a socket and that its owner alone may use it.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(PalisorProxy, ServesStreamsAndStopsWhenTheLastOneEnds)
{
    // Both modes go through the same life cycle; they differ here in what happens to a request for
    // a second session.
    for (const bool multiStream : {false, true}) {
        SCOPED_TRACE(multiStream ? "multi-stream" : "single-stream");
        inSocketNamespace([&] {
            RunningProxy proxy(multiStream);
            const std::string status = palisor::testing::readFile(agent_test::statusFileOf(proxy.repo.path()));
            Json::Value expected;
            expected["pid"] = proxy.process.pid();
            expected["cmd"] = "PalisorProxy";
            expected["ctrl_socket"] = proxy.controlPath;
            // The whole object is compared, so an additional field in the status fails the test as
            // much as a wrong one.
            EXPECT_EQ(orvik::fmt::to_json(status), expected);
            EXPECT_EQ(modeOf(agent_test::statusFileOf(proxy.repo.path())) & 07777, 0660u);
            EXPECT_EQ(modeOf(proxy.controlPath), S_IFSOCK | 0600);

            Client control;
            control.connect(proxy.controlPath);
            const std::string streamPath = createSession(control);
            EXPECT_EQ(streamPath.rfind(StreamPrefix + ".", 0), 0u) << streamPath;
            EXPECT_EQ(modeOf(streamPath), S_IFSOCK | 0600);
            auto stream = std::make_unique<Client>();
            stream->connect(streamPath);
            // The extra parentheses keep the comma between the template arguments from being read
            // as a separator of the macro's arguments.
            EXPECT_EQ((ask<ResponseCmd::CheckConnectionAccept, RequestCmd::CheckConnectionAccept>(
                           *stream, CMD_CHECK_CONNECTION_ACCEPT)
                           .err),
                      "");
            // The session exists and its connection is accepted, but no worker stream has been
            // opened on it, so there is nothing to report yet.
            EXPECT_TRUE(DedupAgent::Backup::Statistic(proxy.controlPath).get().empty());

            // An error comes back as text inside an ordinary response; check_err_after_response
            // turns it into the typed exception that a caller sees.
            RequestCmd::BackupProgress unknown;
            unknown.streamId = 3;
            const auto progress = ask<ResponseCmd::BackupProgress>(control, CMD_GET_BACKUP_PROGRESS, unknown);
            expectError<ex::NotFound>([&] { DedupAgent::Backup::check_err_after_response(progress.err, ""); },
                                      "No session found (stream id: [3]).");
            // The connection stays.
            EXPECT_EQ(
                (ask<ResponseCmd::GetDebugStatistic, RequestCmd::GetDebugStatistic>(control, CMD_GET_DEBUG_STATISTICS)
                     .err),
                "");
            // The single-stream worker refuses a second session even though the first one is still
            // in use. The limit of the multi-stream worker has its own test further down.
            if (!multiStream) {
                const auto second = ask<ResponseCmd::CreateBackupSession, RequestCmd::CreateBackupSession>(
                    control, CMD_CREATE_BACKUP_SESSION);
                expectError<ex::Exception>([&] { DedupAgent::Backup::check_err_after_response(second.err, ""); },
                                           "stream already created, can't create more than one stream.");
            }

            // The control client is still connected at this point, so it is the end of the last
            // stream, not of the control connection, that lets the worker finish.
            stream.reset();
            EXPECT_EQ(proxy.process.exitStatus(), 0);
            // After an orderly end the status names no process and carries no error. A failed
            // start also gives pid -1, but with an error object beside it.
            const auto [info, error] = WorkerLock::getStatus(proxy.repo.path());
            EXPECT_EQ(info.pid, -1);
            EXPECT_TRUE(error.isNull());
            EXPECT_FALSE(exists(proxy.controlPath));
            EXPECT_FALSE(exists(streamPath));
        });
    }
}

// A worker stopped by a signal removes its control socket but keeps its pid in the status file,
// unlike one that ends with its last stream.
TEST(PalisorProxy, SigtermOrSigintStopsTheWorkerAndLeavesItsStatus)
{
    for (const int signum : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signum);
        inSocketNamespace([&] {
            // No session is created, so the worker is idle when the signal arrives and nothing but
            // the signal can end it.
            RunningProxy proxy(true);
            proxy.process.signal(signum);
            EXPECT_EQ(proxy.process.exitStatus(), 0);
            EXPECT_FALSE(exists(proxy.controlPath));
            // The pid no longer runs, so nobody takes it for a worker.
            EXPECT_EQ(WorkerLock::getStatus(proxy.repo.path()).first.pid, proxy.process.pid());
            // getStatus hands out the recorded pid as it stands, whereas lockAndGet reports -1 for
            // the same root once the worker is gone. Code that wants to know whether a worker is
            // alive must therefore not rely on the pid from getStatus alone.
            auto [lock, info, error] = WorkerLock::lockAndGet(proxy.repo.path());
            EXPECT_EQ(info.pid, -1);
        });
    }
}

// The root is what two workers may not share. The refusal must leave the first worker's status as
// it was, because clients find the control socket through it.
TEST(PalisorProxy, ASecondWorkerOnALiveRootIsRefusedAndLeavesTheStatus)
{
    inSocketNamespace([] {
        RunningProxy proxy(true);
        const std::string statusPath = agent_test::statusFileOf(proxy.repo.path());
        const std::string status = palisor::testing::readFile(statusPath);
        // The second worker gets a control path of its own, so a clash of control socket names
        // cannot be what stops it.
        const std::string otherControl = std::string(SZ_SOCKET_DIR) + "/vyre_bkp_worker-second.sock";
        ProxyProcess second(
            {"-o", StreamPrefix, "-c", otherControl, "-r", proxy.repo.path(), "-m", "0", "-d", "3", "-s"});
        EXPECT_EQ(second.exitStatus(), 255);
        // Compared as raw text, so even rewriting the file with a different layout would be
        // noticed.
        EXPECT_EQ(palisor::testing::readFile(statusPath), status);
        EXPECT_FALSE(exists(otherControl));

        // The first worker serves on, as its status says.
        Client control;
        control.connect(proxy.controlPath);
        // A full session from creation to the worker's normal exit shows that the refused start
        // took nothing away from the first worker.
        auto stream = std::make_unique<Client>();
        stream->connect(createSession(control));
        EXPECT_EQ(WorkerLock::getStatus(proxy.repo.path()).first.pid, proxy.process.pid());
        stream.reset();
        EXPECT_EQ(proxy.process.exitStatus(), 0);
    });
}

// Shared memory names carry the root's prefix and the pid of their worker. The next worker on that
// root removes a file when both the prefix is its own and the pid belongs to a process that no
// longer runs.
TEST(PalisorProxy, TheNextWorkerRemovesTheSharedMemoryOfDeadWorkersOfItsRoot)
{
    const std::string shmDir = orvik::ScopedSharedMem::SharemMemDirPath.str();
    palisor::testing::runInPrivateMounts({SZ_SOCKET_DIR, shmDir}, [&] {
        // prepareSocketDir refuses a folder that is open to others when it cannot move it aside,
        // and a mount point cannot be moved. The fresh mount is therefore narrowed to 0700 before
        // the call.
        ASSERT_EQ(::chmod(SZ_SOCKET_DIR, 0700), 0);
        prepareSocketDir();
        ASSERT_EQ(::chmod(shmDir.c_str(), 0755), 0);
        // The child exits at once and is reaped below, which yields a pid that was real and no
        // longer names a process. Without waitpid it would remain as a zombie, which the system
        // still counts as an existing process.
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        const std::string dead = std::to_string(child);
        const TempDir otherRoot;
        // Each name is paired with whether the new worker has to remove it.
        std::vector<std::pair<std::string, bool>> files;
        std::string link;
        // The names depend on the repository's root and the files have to lie there before the
        // worker cleans up, so they are written in the callback that receives the root.
        RunningProxy proxy(true, false, "", [&](const std::string& root) {
            const std::string prefix = sessionMemoryPrefix(root);
            // The first two entries match the root and the dead pid, one of them with the
            // .preparing ending. The other three each break one condition: a different root, a pid
            // part that is not a number, and a name without the session prefix.
            files = {
                {prefix + "0x5581_" + dead + "_a1b2c3", true},
                {prefix + "0x5582_" + dead + "_d4e5f6.preparing", true},
                {sessionMemoryPrefix(otherRoot.path()) + "0x5583_" + dead + "_g7h8", false},
                {prefix + "0x5584_notapid_x", false},
                {"bkp-dedup-engine-speed" + orvik::getMD5Hex(root) + "_", false},
            };
            for (const auto& [name, removed] : files) {
                palisor::testing::writeFile(shmDir + "/" + name, "block");
            }
            // The link has a name that would qualify for removal, so its file type is the one
            // thing that can keep it. The check below uses exists, which looks at the link and not
            // at its target.
            link = shmDir + "/" + prefix + "0x5585_" + dead + "_link";
            ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
        });
        for (const auto& [name, removed] : files) {
            EXPECT_EQ(exists(shmDir + "/" + name), !removed) << name;
        }
        EXPECT_TRUE(exists(link)) << "only plain files go";
        // No stream was created, so the worker has to be stopped by a signal.
        proxy.process.signal(SIGTERM);
        EXPECT_EQ(proxy.process.exitStatus(), 0);
    });
}

TEST(PalisorProxy, AtMost255StreamsLiveAtOnce)
{
    inSocketNamespace([] {
        RunningProxy proxy(true);
        Client control;
        control.connect(proxy.controlPath);
        std::vector<std::string> streams;
        // Nobody connects to these stream sockets, so the limit counts sessions from their
        // creation and not from their first connection.
        for (int i = 0; i < 255; ++i) {
            streams.push_back(createSession(control));
        }
        // After 255 successful sessions the refusal speaks of 256, so the number includes the
        // refused request. The same text is expected on the second use; had the first refusal
        // stayed in the count, the number would have grown or the session in between would not
        // have fitted.
        const auto refuse = [&] {
            const auto refused = ask<ResponseCmd::CreateBackupSession, RequestCmd::CreateBackupSession>(
                control, CMD_CREATE_BACKUP_SESSION);
            expectError<ex::Exception>([&] { DedupAgent::Backup::check_err_after_response(refused.err, ""); },
                                       "too many streams, already have [256] streams.");
            // A refusal may carry no path or the path of the latest session, but not the path of a
            // new one. The vector is captured by reference, so the second use compares with the
            // session added in between.
            EXPECT_TRUE(refused.sockPath.empty() || refused.sockPath == streams.back());
        };
        refuse();

        // One stream ends: exactly one more fits, so the count was back at 255.
        {
            Client stream;
            stream.connect(streams.front());
            // The answer shows that the stream has taken the connection. Leaving the block then
            // closes the client, which ends that stream.
            ask<ResponseCmd::CheckConnectionAccept, RequestCmd::CheckConnectionAccept>(stream,
                                                                                       CMD_CHECK_CONNECTION_ACCEPT);
        }
        // The worker notices the closed connection in its own time, so the test waits for the
        // socket file to go before it asks for the freed place.
        EXPECT_TRUE(eventually([&] { return !exists(streams.front()); }));
        streams.push_back(createSession(control));
        refuse();

        // The signal has to end the worker although 255 streams are still open.
        proxy.process.signal(SIGTERM);
        EXPECT_EQ(proxy.process.exitStatus(), 0);
    });
}

// Root owns both sockets; the check of the peer's user stands even where the files let others in.
TEST(PalisorProxy, PeersOfAnotherUserAreRefusedOnBothSockets)
{
    for (const bool onStreamSocket : {false, true}) {
        SCOPED_TRACE(onStreamSocket ? "stream socket" : "control socket");
        inSocketNamespace([&] {
            RunningProxy proxy(false);
            Client control;
            // For the stream socket root creates the session first, since the other user cannot
            // get a path from the control socket.
            std::string target = proxy.controlPath;
            if (onStreamSocket) {
                control.connect(proxy.controlPath);
                target = createSession(control);
            }
            // With the modes the worker set, the other user does not even get a connection.
            palisor::testing::runAsUnprivileged([&] {
                Client foreign;
                EXPECT_ANY_THROW(foreign.connect(target));
            });
            // The search bit on the folder and write access on the socket are what Linux asks for
            // to connect, so from here on the file system no longer holds the other user back.
            ASSERT_EQ(::chmod(SZ_SOCKET_DIR, 0711), 0);
            ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
            palisor::testing::runAsUnprivileged([&] {
                Client foreign;
                // Connecting has to succeed now, otherwise the check of the peer would not be
                // reached. The refusal shows as a disconnect on the first request.
                foreign.connect(target);
                EXPECT_THROW((ask<ResponseCmd::GetDebugStatistic, RequestCmd::GetDebugStatistic>(
                                 foreign, CMD_GET_DEBUG_STATISTICS)),
                             ex::Disconnect);
            });
            if (!onStreamSocket) {
                // The refused connection was the only one and no stream was ever created.
                EXPECT_EQ(proxy.process.exitStatus(), 0);
            } else {
                // The refused peer used up the only stream, so the worker ends as it does after a
                // last stream, with its status cleared, although root's control connection is
                // still open.
                EXPECT_EQ(proxy.process.exitStatus(), 0);
                EXPECT_EQ(WorkerLock::getStatus(proxy.repo.path()).first.pid, -1);
            }
        });
    }
}

TEST(PalisorProxy, SocketDirectoryOfOthersIsRefused)
{
    inSocketNamespace([] {
        EXPECT_EQ(modeOf(SZ_SOCKET_DIR) & 07777, 0700u);
        // A mount point cannot be moved aside.
        ASSERT_EQ(::mount("tmpfs", SZ_SOCKET_DIR, "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
        // Root still owns the folder here, so access for the group alone is enough for a refusal.
        ASSERT_EQ(::chmod(SZ_SOCKET_DIR, 0770), 0);
        EXPECT_THROW(prepareSocketDir(), ex::NoPerm);
        // The mode is put back first, so that the next refusal can come from the owner alone.
        ASSERT_EQ(::chmod(SZ_SOCKET_DIR, 0700), 0);
        ASSERT_EQ(::chown(SZ_SOCKET_DIR, palisor::testing::kUnprivilegedId, palisor::testing::kUnprivilegedId), 0);
        EXPECT_THROW(prepareSocketDir(), ex::NoPerm);
    });
}

// What another local user put at the folder's name while no worker ran is moved aside whole, and the folder is made
// again as root's own.
TEST(PalisorProxy, ASocketDirectoryNameTakenByAnotherUserIsMovedAside)
{
    // The function plants one kind of entry at the folder's name and runs as the unprivileged
    // user, so that the entry belongs to that user.
    struct Case {
        const char* name;
        std::function<void()> take;
    };
    const std::string dir = SZ_SOCKET_DIR;
    const Case cases[] = {
        {"folder",
         [&] {
             ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
             palisor::testing::writeFile(dir + "/theirs", "kept");
         }},
        {"link to a folder", [&] { ASSERT_EQ(::symlink("/etc", dir.c_str()), 0); }},
        {"file", [&] { palisor::testing::writeFile(dir, "kept"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            palisor::testing::runAsUnprivileged(c.take);
            // The checkout and its build are bound back into the private /tmp when they lie below it.
            const std::vector<std::string> before = palisor::testing::namesIn("/tmp");
            EXPECT_EQ(prepareSocketDir().str(), dir);
            struct stat st {};
            // lstat does not follow links, so a link to a proper folder would not pass for the
            // folder itself.
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            // The folder's own name was already taken when the first listing was made, so it is
            // not new. The single new name is where the other user's entry went.
            const std::vector<std::string> added = palisor::testing::namesIn("/tmp", before);
            ASSERT_EQ(added.size(), 1u) << "nothing else in /tmp changed";
            EXPECT_EQ(palisor::testing::namesIn("/tmp", added), before) << "nothing in /tmp went away";
            const std::string aside = "/tmp/" + added.front();
            EXPECT_EQ(aside.rfind(dir + ".taken-", 0), 0u) << aside;
            ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, palisor::testing::kUnprivilegedId) << "theirs, untouched";
            // The link points to a folder in which the test wrote nothing, so there is no content
            // to compare. For the folder the text is in the file inside it, for the file it is in
            // the entry itself.
            if (std::string(c.name) != "link to a folder") {
                const std::string kept = S_ISDIR(st.st_mode) ? aside + "/theirs" : aside;
                EXPECT_EQ(palisor::testing::readFile(kept), "kept");
            }
        });
    }
}

TEST(PalisorProxy, BadStartsEndWith255AndRecordWhyOnceTheRootIsKnown)
{
    // A null `recorded` means that no status file may appear; otherwise the text has to occur in
    // the recorded error message. `repository` says whether the root is laid out as a repository
    // or left as a bare folder.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool repository;
        const char* recorded;
    };
    // Reduced to eight bits, 256 would become 0, and 1x would read as 1 if the rest were ignored.
    // The expected messages show the full input, so neither slips through as a different mode.
    const Case cases[] = {
        {"backup mode 3", {"-m", "3"}, true, "failed to turn int to backup file mode [3]"},
        {"backup mode 256", {"-m", "256"}, true, "failed to turn int to backup file mode [256]"},
        {"backup mode 1x", {"-m", "1x"}, true, "parse input[1x] partially success"},
        {"destination 0", {"-d", "0"}, true, "failed to turn int to destination mode [0]"},
        {"no control socket", {"-c"}, true, "bad parameter: repoRoot["},
        {"unreadable root", {}, false, ""},
        {"undefined option", {"-x", "1"}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir repo;
        if (c.repository) {
            agent_test::createAgentRepository(repo.path());
        }
        std::vector<std::string> arguments{"-o", "/nowhere/s.sock", "-r", repo.path()};
        // The lone -c is a marker of this table and is not passed on: it stands for a start
        // without a control socket. The other cases get one, followed by their own arguments.
        if (c.arguments != std::vector<std::string>{"-c"}) {
            arguments.insert(arguments.end(), {"-c", "/nowhere/c.sock"});
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        }
        ProxyProcess process(arguments);
        EXPECT_EQ(process.exitStatus(), 255);
        const std::string statusPath = agent_test::statusFileOf(repo.path());
        // The undefined option fails before anything is recorded, even though the root is among
        // the arguments.
        if (c.recorded == nullptr) {
            EXPECT_FALSE(exists(statusPath));
            continue;
        }
        const auto [info, error] = WorkerLock::getStatus(repo.path());
        // No process is named, but an error object is present, which tells a failed start from an
        // orderly end.
        EXPECT_EQ(info.pid, -1);
        ASSERT_TRUE(error.isObject());
        EXPECT_NE(error["error_msg"].asString().find(c.recorded), std::string::npos) << orvik::fmt::to_string(error);
        EXPECT_FALSE(error["name"].asString().empty());
    }
}

// The log lives in the working space; without it the failure still reaches the person who ran the program.
TEST(PalisorProxy, FailureWithoutAWorkingSpaceIsToldOnStandardError)
{
    const TempDir dir;
    // The folder is not created, and the last check makes sure that the program does not create it
    // either.
    const std::string workspace = dir / "absent";
    const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace);
    const auto result = palisor::testing::runCommand({PALISOR_PROXY_BIN, "-x", "1"});
    EXPECT_EQ(result.status, 255);
    // Two things have to reach standard error: that the log could not be opened, and below it the
    // reason why the start itself failed.
    EXPECT_NE(result.err.find("logger cannot open log file [" + workspace + "/log/dedup-engine.log]"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("failed to parse argument["), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(exists(workspace));
}

// Tried by hand where no log folder is, the program says in one line what it is, not in exception reports.
TEST(PalisorProxy, StartedByHandWithoutALogFolderItSaysWhatItIsInOneLine)
{
    const TempDir dir;
    const std::string workspace = dir / "absent";
    const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"}}) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.front());
        std::vector<std::string> command{PALISOR_PROXY_BIN};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto result = palisor::testing::runCommand(command);
        // Asking for help also ends with 255, the same status as a failed start.
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        // Counting the lines first makes sure that no exception report stands beside the one
        // message.
        ASSERT_EQ(palisor::testing::splitLines(result.err).size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("PalisorProxy: no repository given and no log folder [" + workspace + "/log]", 0),
                  0u)
            << result.err;
        EXPECT_NE(result.err.find("palisor-agent-service"), std::string::npos) << result.err;
        EXPECT_FALSE(exists(workspace));
    }
}

} // namespace
