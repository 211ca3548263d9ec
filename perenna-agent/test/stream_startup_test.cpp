// Start-up of a backup stream against the real PalisorProxy, which the client launches from the
// directory of the test program, in a private socket directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/process/process_util.h"
#include "orvik/process/subprocess.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/full_listener.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/process_table.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "support/worker_status_file.h"
#include "worker/stream_connect.h"
#include "zelmdedup-agent/backup/stream_impl.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-agent/worker/worker.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/message_wrapper.h"
#include "zelmdedup-engine/worker/records.h"

namespace {

using DedupAgent::Backup::Stream;
using DedupAgent::Worker::WorkerLock::getStatus;
using palisor::testing::eventually;
using palisor::testing::TempDir;
using Mode = DedupAgent::StreamOperationMode;

const Mode SingleStream{true, DedupAgent::BackupFileMode::Normal};
const Mode MultiStream{false, DedupAgent::BackupFileMode::CompressedChunk};

std::vector<std::string> commandLineOf(pid_t pid)
{
    const std::string raw = palisor::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    for (size_t start = 0; start < raw.size();) {
        const size_t end = raw.find('\0', start);
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The client launches the worker from here.
std::string programDir()
{
    return orvik::Path::exePath().dirname().str();
}

// A repository, a working space whose log directory exists, and a private socket directory. With
// `ownProgramDir` the directory of the test program is an empty tmpfs, so the worker the client
// launches is whatever the body puts there.
void withRepository(bool encrypted, const std::function<void(const std::string& root)>& body,
                    bool ownProgramDir = false)
{
    std::vector<std::string> fresh{DedupAgent::Worker::SZ_SOCKET_DIR};
    if (ownProgramDir) {
        fresh.push_back(programDir());
    }
    palisor::testing::runInPrivateMounts(fresh, [&] {
        ASSERT_EQ(::chmod(DedupAgent::Worker::SZ_SOCKET_DIR, 0700), 0);
        const TempDir workspace;
        ASSERT_EQ(::mkdir((workspace / "log").c_str(), 0755), 0);
        const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace.path());
        const TempDir repo;
        agent_test::createAgentRepository(repo.path(), encrypted);
        body(repo.path());
    });
}

std::unique_ptr<Stream::impl> startStream(const std::string& root, Mode mode, const std::string& name = "stream")
{
    return std::make_unique<Stream::impl>(name, orvik::Path(root), agent_test::krtDestination(1), nullptr, mode);
}

bool workerEnded(pid_t pid)
{
    DedupAgent::Worker::WorkerLock::Info info;
    info.pid = pid;
    info.cmd = DedupAgent::WORKER_BIN_NAME;
    return eventually([&] { return !info.isAlive(); }, std::chrono::seconds(30));
}

TEST(StreamStartUp, LaunchesTheRootsWorkerAndLaterStreamsJoinIt)
{
    for (const Mode mode : {SingleStream, MultiStream}) {
        SCOPED_TRACE(mode.isSingleStream ? "single-stream" : "multi-stream");
        withRepository(false, [&](const std::string& root) {
            auto stream = startStream(root, mode);
            ASSERT_TRUE(stream->_client && stream->_controlClient);
            const auto [info, error] = getStatus(root);
            EXPECT_TRUE(error.isNull());
            EXPECT_EQ(stream->_workerPid, info.pid);
            EXPECT_FALSE(stream->_isWorkerConnected);
            EXPECT_EQ(stream->_workerProc != nullptr, mode.isSingleStream);
            if (stream->_workerProc) {
                EXPECT_EQ(stream->_workerProc->getChildPid(), info.pid);
            }

            const std::string dir = DedupAgent::Worker::SZ_SOCKET_DIR;
            std::vector<std::string> expected{"-o", dir + "/vyre_bkp_worker.sock",
                                              "-c", info.ctrlSocket.str(),
                                              "-r", root,
                                              "-m", mode.isSingleStream ? "0" : "1",
                                              "-d", "3"};
            if (!mode.isSingleStream) {
                expected.push_back("-s");
            }
            std::vector<std::string> words = commandLineOf(info.pid);
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(words.front(), orvik::Path::exePath().dirname().join("PalisorProxy").str());
            words.erase(words.begin());
            EXPECT_EQ(words, expected);
            EXPECT_TRUE(std::regex_match(info.ctrlSocket.str(),
                                         std::regex(dir + "/vyre_bkp_worker-control\\.sock\\.[A-Za-z0-9]{6}")))
                << info.ctrlSocket.str();

            if (!mode.isSingleStream) {
                // A second stream of the root joins the running worker.
                auto second = startStream(root, mode, "second");
                EXPECT_EQ(second->_workerPid, info.pid);
                EXPECT_EQ(second->_workerProc, nullptr);
                EXPECT_EQ(getStatus(root).first.ctrlSocket, info.ctrlSocket);
            }
            stream.reset();
            // The worker stops by itself once no stream is left.
            EXPECT_TRUE(workerEnded(info.pid));
        });
    }
}

// Launches the root's worker as a stream client of an earlier process did; the child once the worker is ready.
std::pair<std::unique_ptr<orvik::process::SubProcess>, DedupAgent::Worker::WorkerLock::Info>
launchAsAnEarlierClient(const std::string& root, Mode mode)
{
    const std::string dir = DedupAgent::Worker::SZ_SOCKET_DIR;
    palisor::testing::writeFile(dir + "/earlier-client-control.sock", "");
    std::vector<std::string> arguments{"-o", dir + "/vyre_bkp_worker.sock",
                                       "-c", dir + "/earlier-client-control.sock",
                                       "-r", root,
                                       "-m", mode.isSingleStream ? "0" : "1",
                                       "-d", "3"};
    if (!mode.isSingleStream) {
        arguments.push_back("-s");
    }
    auto launched = std::make_unique<orvik::process::SubProcess>(
        orvik::Path(programDir()).join(DedupAgent::WORKER_BIN_NAME), arguments);
    launched->keepEnv(true);
    launched->forkBackground();
    const auto info = DedupAgent::Backup::wait_worker_ready(orvik::Path(root), *launched);
    return {std::move(launched), info};
}

// A client killed after it had the worker create its stream session and before it connected: the
// session ends once the client's connect time-out has passed, the worker, left without a stream,
// stops, and the next client's stream starts.
TEST(StreamStartUp, ASessionWhoseClientNeverConnectsEndsAndTheNextStreamStarts)
{
    for (const Mode mode : {SingleStream, MultiStream}) {
        SCOPED_TRACE(mode.isSingleStream ? "single-stream" : "multi-stream");
        withRepository(false, [&](const std::string& root) {
            const palisor::testing::ScopedEnv patience(DedupAgent::Worker::StreamConnectTimeoutMsEnvKey, "200");
            // What the killed client did: launch the root's worker and ask it for a stream session.
            const auto [launched, info] = launchAsAnEarlierClient(root, mode);
            {
                DedupAgent::Worker::Client control;
                control.connect(info.ctrlSocket.str());
                DedupAgent::Worker::ResponseCmd::CreateBackupSession created;
                DedupAgent::Worker::ResponseCmd::Notify notify;
                control.send(DedupAgent::Worker::CMD_CREATE_BACKUP_SESSION,
                             DedupAgent::Worker::RequestCmd::CreateBackupSession(), created, notify);
                ASSERT_TRUE(created.err.empty()) << created.err;
                ASSERT_FALSE(created.sockPath.empty());
            }
            EXPECT_TRUE(workerEnded(info.pid));
            launched->wait();

            auto next = startStream(root, mode, "next");
            EXPECT_TRUE(next->_client && next->_controlClient);
            const pid_t nextWorker = next->_workerPid;
            EXPECT_NE(nextWorker, info.pid);
            next.reset();
            EXPECT_TRUE(workerEnded(nextWorker));
        });
    }
}

// A status file that names no live worker leads to a launch after it is removed.
TEST(StreamStartUp, StaleStatusLeadsToANewWorker)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> publish;
    };
    const auto statusOf = [](pid_t pid) {
        return R"({"pid":)" + std::to_string(pid) +
               R"(,"cmd":"PalisorProxy","ctrl_socket":"/tmp/zelmdedup-engine/vyre_bkp_worker-control.sock"})";
    };
    const Case cases[] = {
        {"pid of no process", [&](const std::string& root) { agent_test::publishStatusText(root, statusOf(999999)); }},
        {"pid of another program",
         [&](const std::string& root) { agent_test::publishStatusText(root, statusOf(::getpid())); }},
        {"error record",
         [](const std::string& root) {
             DedupAgent::Worker::WorkerLock::setStatusError(
                 orvik::Path(root), std::make_exception_ptr(orvik::exception::NoPerm("earlier worker failed")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withRepository(false, [&](const std::string& root) {
            c.publish(root);
            auto stream = startStream(root, SingleStream);
            const auto [info, error] = getStatus(root);
            EXPECT_TRUE(error.isNull());
            EXPECT_NE(info.pid, ::getpid());
            EXPECT_EQ(stream->_workerPid, info.pid);
            EXPECT_EQ(commandLineOf(info.pid).at(0), orvik::Path::exePath().dirname().join("PalisorProxy").str());
        });
    }
}

// The recorded worker is on its way out: its control socket is gone. The stream waits until it
// has ended and then launches a new one.
pid_t leavingWorker = -1;

void stopLeavingWorkerOnSleep(uint32_t /*microseconds*/)
{
    if (leavingWorker > 0) {
        ::kill(leavingWorker, SIGTERM);
    }
    ::usleep(10000);
}

TEST(StreamStartUp, WorkerLeavingDuringConnectIsWaitedForAndReplaced)
{
    withRepository(false, [](const std::string& root) {
        auto first = startStream(root, MultiStream, "first");
        const auto [info, error] = getStatus(root);
        const orvik::Path gone(info.ctrlSocket.str() + ".gone");
        ASSERT_EQ(::rename(info.ctrlSocket.c_str(), gone.c_str()), 0);
        agent_test::publishStatusText(root, R"({"pid":)" + std::to_string(info.pid) +
                                                R"(,"cmd":"PalisorProxy","ctrl_socket":")" + info.ctrlSocket.str() +
                                                R"("})");
        leavingWorker = info.pid;
        const auto previous = orvik::setSleepHook(&stopLeavingWorkerOnSleep);
        std::unique_ptr<Stream::impl> second;
        EXPECT_NO_THROW(second = startStream(root, MultiStream, "second"));
        orvik::setSleepHook(previous);
        leavingWorker = -1;
        ASSERT_TRUE(second);
        EXPECT_NE(second->_workerPid, info.pid);
        EXPECT_EQ(getStatus(root).first.pid, second->_workerPid);
        first.reset();
        second.reset();
        EXPECT_TRUE(workerEnded(getStatus(root).first.pid));
    });
}

void placeWorker(const std::string& script)
{
    const std::string path = programDir() + "/PalisorProxy";
    palisor::testing::writeFile(path, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Every sleep of the core is recorded and lasts `sleepPace` (a millisecond unless told), so a launched script can end
// meanwhile.
std::vector<uint32_t> sleepsAsked;
useconds_t sleepPace = 1000;

void recordShortSleep(uint32_t microseconds)
{
    sleepsAsked.push_back(microseconds);
    ::usleep(sleepPace);
}

class ShortSleeps {
public:
    // `hook` records as recordShortSleep does; each sleep lasts `pace`.
    explicit ShortSleeps(orvik::SleepHook hook = &recordShortSleep, useconds_t pace = 1000)
        : _previous(orvik::setSleepHook(hook))
    {
        sleepsAsked.clear();
        sleepPace = pace;
    }
    ~ShortSleeps() { orvik::setSleepHook(_previous); }
    ShortSleeps(const ShortSleeps&) = delete;
    ShortSleeps& operator=(const ShortSleeps&) = delete;

    uint64_t totalMicroseconds() const { return std::accumulate(sleepsAsked.begin(), sleepsAsked.end(), uint64_t{0}); }

private:
    orvik::SleepHook _previous;
};

TEST(StreamStartUp, MissingWorkerProgramIsFileNotExist)
{
    withRepository(
        false,
        [](const std::string& root) {
            palisor::testing::expectError<orvik::exception::FileNotExist>([&] { startStream(root, SingleStream); },
                                                                          "cannot find worker path [" + programDir() +
                                                                              "/PalisorProxy]");
        },
        true);
}

// A worker that ends or is killed before it publishes its status fails the stream at once, not
// after the readiness wait's twenty minutes: a single-stream child and a daemon alike.
TEST(StreamStartUp, WorkerEndingAtOnceFailsTheStreamWithinSeconds)
{
    struct Case {
        const char* name;
        Mode mode;
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"child exits", SingleStream, "#!/bin/sh\nexit 3\n", "worker exited before it was ready: exit status [3]"},
        {"child killed", SingleStream, "#!/bin/sh\nkill -KILL $$\n",
         "worker exited before it was ready: exit status [137]"},
        {"daemon exits", MultiStream, "#!/bin/sh\nexit 3\n", "worker exited before it was ready: daemon pid ["},
        {"daemon killed", MultiStream, "#!/bin/sh\nkill -KILL $$\n", "worker exited before it was ready: daemon pid ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withRepository(
            false,
            [&](const std::string& root) {
                placeWorker(c.script);
                const ShortSleeps sleeps;
                const auto started = std::chrono::steady_clock::now();
                const std::string message =
                    palisor::testing::messageOf<orvik::exception::Exception>([&] { startStream(root, c.mode); });
                EXPECT_NE(message.find(c.error), std::string::npos) << message;
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
                EXPECT_LT(sleeps.totalMicroseconds(), 5000000u);
            },
            true);
    }
}

// The start of a worker script: it counts its launch in the program's directory and finds the repository's root.
const std::string WorkerLaunch = R"(echo launched >> "$(dirname "$0")/launches"
while [ $# -gt 0 ]; do
    if [ "$1" = -r ]; then root=$2; fi
    shift
done
)";
// It publishes a status that names itself and a control socket that is not there.
const std::string WorkerStatusWithoutSocket =
    R"(printf '{"pid":%d,"cmd":"PalisorProxy","ctrl_socket":"%s"}' $$ "$root/no-such.sock" > "$root/status.new"
mv "$root/status.new" "$root/stream_worker.status"
)";
// A worker that published its status and went away: what runs on under its pid is another program.
const std::string GoneWorker = "#!/bin/sh\n" + WorkerLaunch + WorkerStatusWithoutSocket + "exec sleep 30\n";

// The stop bounds the stream's start-up. A worker that is not ready, or not gone, by the stop's bound (8 s after the
// stop) is ended there, and the start-up ends as the stop's; after a worker that went away, no further one is tried.
// Every sleep lasts 5 ms, so a wait that missed the stop still ends, at its retries' limit, within seconds. The stop
// lasts for the process's life, hence the child.
TEST(StreamStartUp, TheStopEndsTheStartUp)
{
    struct Case {
        const char* name;
        std::string script;
        const char* error;
        // The start-up lasts until the stop's bound; else it ends at once. Its sleeps then last what they ask, so that
        // the found worker's bound for its answers runs on the stop's clock, as in the service.
        bool untilTheBound;
    };
    const Case cases[] = {
        {"never ready", "#!/bin/sh\n" + WorkerLaunch + "exec sleep 600\n",
         "the stop ended the worker before it was ready", true},
        // Its control socket is gone, and it runs on as the worker.
        {"on its way out", "#!/bin/bash\n" + WorkerLaunch + WorkerStatusWithoutSocket + "exec -a \"$0\" sleep 600\n",
         "the stop ended the worker before it was ready", true},
        {"gone", GoneWorker, "the stop ended the worker's start-up", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                withRepository(
                    false,
                    [&](const std::string& root) {
                        placeWorker(c.script);
                        const ShortSleeps sleeps(&recordShortSleep, 5000);
                        Stream::impl::limitCloseWaits();
                        const auto stopped = std::chrono::steady_clock::now();
                        const std::string message = palisor::testing::messageOf<orvik::exception::Cancel>(
                            [&] { startStream(root, SingleStream); });
                        const auto took = std::chrono::steady_clock::now() - stopped;
                        EXPECT_NE(message.find(c.error), std::string::npos) << message;
                        if (c.untilTheBound) {
                            EXPECT_GE(took, std::chrono::seconds(7));
                            EXPECT_LT(took, std::chrono::seconds(12));
                        } else {
                            EXPECT_LT(took, std::chrono::seconds(5));
                        }
                        EXPECT_EQ(palisor::testing::readLines(programDir() + "/launches").size(), 1u);
                        for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
                            EXPECT_EQ(child.state, 'Z') << "the worker is ended: " << child.name << " " << child.pid;
                        }
                    },
                    true);
            });
    }
}

void stopTheProcess(int)
{
    Stream::impl::limitCloseWaits();
}

// The stop comes in the last seconds of the minute a stream's end waits for its own worker to end: the wait lasts until
// the stop's bound instead, 8 s after the stop, and ends the worker there with one WARNING, where it would otherwise
// give up at the minute with an error and leave the worker running. The worker here is frozen, so it cannot end by
// itself; the stop is an alarm's, as the stop signal's handler calls the same.
TEST(StreamStartUp, AStopLateInTheWaitForTheWorkersEndEndsTheWorkerAtTheStopsBound)
{
    palisor::testing::runInForkedChild(
        [] {},
        [] {
            withRepository(false, [](const std::string& root) {
                auto stream = startStream(root, SingleStream);
                const pid_t worker = stream->_workerPid;
                ASSERT_EQ(::kill(worker, SIGSTOP), 0);
                const palisor::testing::CapturedLog<Logger> log;
                ASSERT_TRUE(log.ready());
                struct sigaction action {};
                action.sa_handler = stopTheProcess;
                ASSERT_EQ(::sigaction(SIGALRM, &action, nullptr), 0);
                const auto began = std::chrono::steady_clock::now();
                ::alarm(53);
                stream.reset();
                const auto took = std::chrono::steady_clock::now() - began;
                EXPECT_GE(took, std::chrono::seconds(60));
                EXPECT_LT(took, std::chrono::seconds(70));
                EXPECT_NE(log.text().find("the worker has not ended within 8 s of the stop, ending it"),
                          std::string::npos)
                    << log.text();
                EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
                bool left = false;
                for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
                    if (child.pid == worker) {
                        left = true;
                        ::kill(worker, SIGKILL);
                    }
                }
                EXPECT_FALSE(left) << "the worker is ended";
            });
        });
}

// A live process without a command line, such as a kernel thread; 0 when none is visible.
pid_t liveProcessWithoutCommandLine()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!orvik::process::is_number(name)) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        try {
            if (orvik::process::getProcCmd(pid).empty() && orvik::process::read_proc_status(pid, "State") != "Z") {
                return pid;
            }
        } catch (const orvik::exception::Exception&) {
            // Gone meanwhile.
        }
    }
    return 0;
}

// A daemon has no command line while it is in the middle of exec: the readiness wait must not take
// that for its end, only a process that is gone or a zombie.
TEST(StreamStartUp, ADaemonWithoutACommandLineYetIsWaitedForUntilItsStatusAppears)
{
    const pid_t daemon = liveProcessWithoutCommandLine();
    if (daemon == 0) {
        GTEST_SKIP() << "no live process without a command line is visible";
    }
    withRepository(false, [&](const std::string& root) {
        const std::string status = R"({"pid":)" + std::to_string(::getpid()) +
                                   R"(,"cmd":"PalisorProxy","ctrl_socket":"/tmp/zelmdedup-engine/ctrl.sock"})";
        const agent_test::StatusPublishedOnSleep publisher(root, status, 2);
        DedupAgent::Worker::WorkerLock::Info info;
        EXPECT_NO_THROW(info = DedupAgent::Backup::wait_worker_ready(orvik::Path(root), daemon));
        EXPECT_EQ(info.pid, ::getpid());
        EXPECT_EQ(publisher.requested().size(), 2u);
    });
}

// Each launched worker publishes a control socket that does not exist and goes away: every attempt
// fails to connect, and with no retries allowed the second failure ends the start-up.
TEST(StreamStartUp, NoRetriesAllowedMeansTwoAttempts)
{
    withRepository(
        false,
        [](const std::string& root) {
            placeWorker(GoneWorker);
            ASSERT_EQ(::mkdir((root + "/config").c_str(), 0755), 0);
            palisor::testing::writeFile(root + "/config/config.json", R"({"init_stream_max_retry": 0})");

            const ShortSleeps sleeps;
            palisor::testing::expectError<orvik::exception::Exception>([&] { startStream(root, SingleStream); },
                                                                       "exceed max retry: [1/0/2000]");
            EXPECT_EQ(palisor::testing::readLines(programDir() + "/launches").size(), 2u);
            EXPECT_EQ(std::count(sleepsAsked.begin(), sleepsAsked.end(), 2000000u), 1);
        },
        true);
}

TEST(StreamStartUp, KeyStoreMustMatchTheRepositorysEncryption)
{
    withRepository(true, [](const std::string& root) {
        palisor::testing::expectError<orvik::exception::Exception>(
            [&] { startStream(root, SingleStream); },
            "Encryption requirements mismatch: repoInfo[1] hasKeyStore[0] rootPath[" + root + "]");
        // Refused before any worker is looked for.
        EXPECT_NE(::access(agent_test::statusFileOf(root).c_str(), F_OK), 0);
    });
}

// A forked child of the test that runs `body`, ended and reaped when this goes away.
class OwnChild {
public:
    explicit OwnChild(const std::function<void()>& body) : _pid(::fork())
    {
        if (_pid == 0) {
            body();
            ::_exit(0);
        }
    }
    ~OwnChild()
    {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    OwnChild(const OwnChild&) = delete;
    OwnChild& operator=(const OwnChild&) = delete;

    pid_t pid() const { return _pid; }

private:
    pid_t _pid;
};

// How a worker played by the test meets a start.
enum class Played {
    // It answers the creation of a stream session; the session's socket is the test's.
    AnsweringTheSession,
    // It answers, listens at the session's socket itself and never accepts, as a worker that froze after that answer:
    // the stream connects and is never answered.
    FrozenAfterItsAnswer,
    // It sends the first bytes of its answer, then nothing.
    FrozenInItsAnswer,
    // It takes no connection, and its control socket's queue of connections is full.
    TakingNoConnection,
};

// A worker played by a child of the test, which the status file names (its command is the test program's): it meets
// the start as `played` says, a stream session's socket being `sessionSocket`, then waits to be ended (20 s at most).
class PlayedWorker {
public:
    PlayedWorker(const std::string& root, const std::string& sessionSocket, Played played = Played::AnsweringTheSession)
        : _acceptor(played == Played::TakingNoConnection ? Acceptor(_io) : Acceptor(_io, {_control})),
          _child([&] { meetTheStart(sessionSocket, played); })
    {
        if (played == Played::TakingNoConnection) {
            _full.emplace(_control);
        }
        agent_test::publishStatusText(root, R"({"pid":)" + std::to_string(_child.pid()) + R"(,"cmd":")" +
                                                orvik::process::getProcCmd(::getpid()) + R"(","ctrl_socket":")" +
                                                _control + R"("})");
    }

    pid_t pid() const { return _child.pid(); }

private:
    void meetTheStart(const std::string& sessionSocket, Played played)
    {
        namespace Worker = DedupAgent::Worker;
        ::alarm(20);
        if (played == Played::TakingNoConnection) {
            ::pause();
        }
        std::optional<boost::asio::local::stream_protocol::acceptor> session;
        if (played == Played::FrozenAfterItsAnswer) {
            session.emplace(_io, boost::asio::local::stream_protocol::endpoint(sessionSocket));
        }
        Worker::ASIO_SOCKET client(_io);
        _acceptor.accept(client);
        Worker::MessageWrapper wrapper(client);
        Worker::Header header;
        Worker::RequestCmd::CreateBackupSession request;
        wrapper.deserialize(header, 0);
        wrapper.deserialize(request, 0);
        if (played == Played::FrozenInItsAnswer) {
            ::send(client.native_handle(), "\x10\x00", 2, MSG_NOSIGNAL);
        } else {
            Worker::ResponseCmd::CreateBackupSession created;
            created.sockPath = sessionSocket;
            wrapper.serialize(header, created);
        }
        ::pause();
    }

    using Acceptor = boost::asio::local::stream_protocol::acceptor;

    const std::string _control = std::string(DedupAgent::Worker::SZ_SOCKET_DIR) + "/played-control.sock";
    boost::asio::io_context _io;
    // Unopened for a worker that takes no connection: `_full` holds its control socket.
    Acceptor _acceptor;
    const OwnChild _child;
    std::optional<palisor::testing::FullListener> _full;
};

// The stream session's socket of a played worker: bound, listening once told; the connections made to it can be
// counted whether or not anything took them.
class SessionSocket {
public:
    explicit SessionSocket(const std::string& path)
        : _fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        EXPECT_EQ(::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << errno;
    }
    ~SessionSocket() { ::close(_fd); }
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;

    // Until then every connection is refused.
    void listen() const { EXPECT_EQ(::listen(_fd, 16), 0) << errno; }
    // The connections made since the last count.
    size_t takeConnections() const
    {
        size_t taken = 0;
        for (int connection; (connection = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken) {
            ::close(connection);
        }
        return taken;
    }

private:
    const int _fd;
};

// Each step of a worker client's wait for an answer while the sleep hook is in place.
constexpr useconds_t HookedAnswerStep = 500000;

// Begins to listen when the stop comes in the first pause between connection tries.
const SessionSocket* listeningFromTheStop = nullptr;

void stopAtTheFirstConnectPause(uint32_t microseconds)
{
    recordShortSleep(microseconds);
    if (microseconds == std::chrono::microseconds(DedupAgent::Worker::StreamConnectRetryInterval).count()) {
        Stream::impl::limitCloseWaits();
        if (listeningFromTheStop != nullptr) {
            listeningFromTheStop->listen();
            listeningFromTheStop = nullptr;
        }
    }
}

// The stop comes while the worker's stream session refuses the connection, before the first refusal or in the pause
// after it, from when on the session would take a connection: the start-up ends at once as the stop's, with no
// further try. A session that takes the connection and never answers it ends the start-up at the stop's bound, as the
// bound's, and no try follows either. The stop lasts for the process's life, hence the child.
TEST(StreamStartUp, TheStopEndsTheStreamConnectionsTries)
{
    struct Case {
        const char* name;
        bool stopFirst;
        bool listening;
        long pauses;
        const char* error;
        size_t connections;
        // The start-up lasts until the stop's bound; else it ends at once. Its sleeps then last what they ask, so that
        // the found worker's bound for its answers runs on the stop's clock, as in the service.
        bool untilTheBound;
    };
    const Case cases[] = {
        {"stopped before the first refusal", true, false, 0, "the stop ended the stream's connection to the worker", 0,
         false},
        {"stopped in the pause after it", false, false, 1, "the stop ended the stream's connection to the worker", 0,
         false},
        {"taken and never answered, stopped before", true, true, 0,
         "[stream] the worker has not answered within 8 s of the stop", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                withRepository(false, [&](const std::string& root) {
                    const std::string path = std::string(DedupAgent::Worker::SZ_SOCKET_DIR) + "/session.sock";
                    const SessionSocket session(path);
                    if (c.listening) {
                        session.listen();
                    }
                    listeningFromTheStop = c.listening ? nullptr : &session;
                    const PlayedWorker worker(root, path);
                    const ShortSleeps sleeps(&stopAtTheFirstConnectPause, c.untilTheBound ? HookedAnswerStep : 1000);
                    if (c.stopFirst) {
                        Stream::impl::limitCloseWaits();
                    }
                    const auto began = std::chrono::steady_clock::now();
                    const std::string message =
                        palisor::testing::messageOf<orvik::exception::Cancel>([&] { startStream(root, SingleStream); });
                    const auto took = std::chrono::steady_clock::now() - began;
                    EXPECT_NE(message.find(c.error), std::string::npos) << message;
                    const long retryMicroseconds =
                        std::chrono::microseconds(DedupAgent::Worker::StreamConnectRetryInterval).count();
                    EXPECT_EQ(std::count(sleepsAsked.begin(), sleepsAsked.end(), retryMicroseconds), c.pauses);
                    EXPECT_EQ(session.takeConnections(), c.connections);
                    if (c.untilTheBound) {
                        EXPECT_GE(took, std::chrono::seconds(7));
                        EXPECT_LT(took, std::chrono::seconds(12));
                    } else {
                        EXPECT_LT(took, std::chrono::seconds(2));
                    }
                });
            });
    }
}

// Stops the process at the first step of a found worker's bound, once the start waits on the worker.
void stopAtTheFirstStepOfTheBound(uint32_t microseconds)
{
    recordShortSleep(microseconds);
    if (microseconds == HookedAnswerStep) {
        Stream::impl::limitCloseWaits();
    }
}

// A worker that an earlier process left stopped, as one stuck in the kernel is left: before its first answer, after
// it, in the middle of it, or with its control socket's queue full (each start that gave up on a worker that takes
// nothing leaves its connection there). The next start fails at its bound of 30 s for the whole start-up, its connects
// included, with a message that names the worker, instead of waiting on it without end; a stop during that wait ends
// it at the stop's bound, 8 s after the stop. The stop lasts for the process's life, hence the child; its sleeps then
// last what they ask, so that the bound runs on the stop's clock, as in the service.
TEST(StreamStartUp, AStoppedWorkerLeftRunningFailsTheStartAtItsBound)
{
    struct Case {
        const char* name;
        // Leaves the stopped worker for the start to find: its pid, and what ends it.
        std::function<std::pair<pid_t, std::function<void()>>(const std::string& root)> leave;
        bool stopped;
    };
    const auto played = [](Played how) {
        return [how](const std::string& root) {
            auto worker = std::make_shared<PlayedWorker>(
                root, std::string(DedupAgent::Worker::SZ_SOCKET_DIR) + "/played-session.sock", how);
            return std::pair{worker->pid(), std::function<void()>([worker] {})};
        };
    };
    const Case cases[] = {
        {"before its first answer",
         [](const std::string& root) {
             auto [launched, info] = launchAsAnEarlierClient(root, SingleStream);
             EXPECT_EQ(::kill(info.pid, SIGSTOP), 0);
             // Should the start wait on it without end, the worker is killed, and the test fails rather than hangs.
             auto guard = std::make_shared<OwnChild>([pid = info.pid] {
                 ::sleep(20);
                 ::kill(pid, SIGKILL);
             });
             std::shared_ptr<orvik::process::SubProcess> worker = std::move(launched);
             return std::pair{info.pid, std::function<void()>([worker, guard, pid = info.pid] {
                                  ::kill(pid, SIGKILL);
                                  worker->wait();
                              })};
         },
         false},
        // A played worker ends itself after 20 s, should the start wait on it without end.
        {"after its first answer", played(Played::FrozenAfterItsAnswer), false},
        {"in the middle of its first answer", played(Played::FrozenInItsAnswer), false},
        {"its queue of connections full", played(Played::TakingNoConnection), false},
        {"in the middle of its first answer, stopped", played(Played::FrozenInItsAnswer), true},
        {"its queue of connections full, stopped", played(Played::TakingNoConnection), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = [&] {
            withRepository(false, [&](const std::string& root) {
                const auto [pid, end] = c.leave(root);
                const ShortSleeps sleeps(c.stopped ? &stopAtTheFirstStepOfTheBound : &recordShortSleep,
                                         c.stopped ? HookedAnswerStep : 1000);
                const auto began = std::chrono::steady_clock::now();
                if (c.stopped) {
                    const std::string message =
                        palisor::testing::messageOf<orvik::exception::Cancel>([&] { startStream(root, SingleStream); });
                    EXPECT_NE(message.find("[stream] the worker has not answered within 8 s of the stop"),
                              std::string::npos)
                        << message;
                    const auto took = std::chrono::steady_clock::now() - began;
                    EXPECT_GE(took, std::chrono::seconds(7));
                    EXPECT_LT(took, std::chrono::seconds(12));
                } else {
                    const std::string message = palisor::testing::messageOf<orvik::exception::Timeout>(
                        [&] { startStream(root, SingleStream); });
                    EXPECT_NE(message.find("the running worker of the repository, pid [" + std::to_string(pid) +
                                           "], has not answered within 30 s"),
                              std::string::npos)
                        << message;
                    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
                    EXPECT_GE(sleeps.totalMicroseconds(), 30000000u);
                }
                end();
            });
        };
        if (c.stopped) {
            palisor::testing::runInForkedChild([] {}, start);
        } else {
            start();
        }
    }
}

} // namespace
