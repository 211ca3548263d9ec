// Faults injected through a library's I/O fault hook.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/power_cut.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"

// Faults injected through a library's I/O fault hook: `Hook SetHook(Hook)`, Hook being
// `int (*)(Call, int fd, size_t& request)` where Call names the kinds Read, Write, Fsync (files and
// directories), Rename, Close, Unlink, Syncfs (a whole file system) and Link. The test names the hook,
// so this library needs none of its owner's headers.
namespace palisor::testing {

namespace detail {

template <typename Hook> struct IoHookCall;
template <typename Call> struct IoHookCall<int (*)(Call, int, size_t&)> {
    using type = Call;
};

} // namespace detail

template <auto SetHook> struct IoHook {
    using Hook = decltype(SetHook(nullptr));
    using Call = typename detail::IoHookCall<Hook>::type;
};

// While alive, the n-th call (from 1) of one kind fails once with `error`; the others run. The
// calls may come from several threads.
template <auto SetHook> class IoFaultInjector {
public:
    using Call = typename IoHook<SetHook>::Call;

    IoFaultInjector(Call call, int n, int error)
    {
        const std::lock_guard lock(mutex());
        state() = State{call, n, error, 0, false, {}};
        _previous = SetHook(&inject);
    }
    ~IoFaultInjector() { SetHook(_previous); }
    IoFaultInjector(const IoFaultInjector&) = delete;
    IoFaultInjector& operator=(const IoFaultInjector&) = delete;

    // Whether the n-th call came.
    bool fired() const
    {
        const std::lock_guard lock(mutex());
        return state().fired;
    }
    // The kinds of the calls that came after the failed one, in order: what a rollback did.
    std::vector<Call> callsAfterFault() const
    {
        const std::lock_guard lock(mutex());
        return state().after;
    }

private:
    struct State {
        Call call;
        int n;
        int error;
        int seen;
        bool fired;
        std::vector<Call> after;
    };
    static State& state()
    {
        static State s{};
        return s;
    }
    // Guards the state against the calls of the writer's threads.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static int inject(Call call, int, size_t&)
    {
        const std::lock_guard lock(mutex());
        State& s = state();
        if (s.fired) {
            s.after.push_back(call);
            return 0;
        }
        if (call != s.call || ++s.seen < s.n) {
            return 0;
        }
        s.fired = true;
        return s.error;
    }

    typename IoHook<SetHook>::Hook _previous = nullptr;
};

// Runs `body` in a forked child that is killed (SIGKILL) at its n-th write call, before the call
// runs. True when it was killed, false when it ended first (a failure in the child fails the test).
template <auto SetHook> bool runKilledAtWrite(int n, const std::function<void()>& body)
{
    using Call = typename IoHook<SetHook>::Call;
    static int limit = 0;
    limit = n;
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed, errno " << errno;
        return false;
    }
    if (child == 0) {
        SetHook([](Call call, int, size_t&) {
            static int writes = 0;
            if (call == Call::Write && ++writes == limit) {
                ::raise(SIGKILL);
            }
            return 0;
        });
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer child ended with status " << status;
    return false;
}

// A writer of one stored file, seen through its content: `write` replaces the committed content
// (throwing on failure), `read` gives the committed content as a reader sees it, and `strayFiles`
// (optional) the working or temporary files lying beside it. Each content the driver writes
// extends the one before it, so that appending writers can be driven too; `startsEmpty` makes the
// first content empty (a writer of records that are created, not replaced). `afterKill`
// (optional) is the owner's recovery after a crash, run before anything is read. A writer whose
// content is made durable by its caller's commit point (`durableAtCallersCommit`) may lose a
// returned write to a power cut, but never tears it.
struct DurableWriter {
    std::string name;
    std::function<void(const std::string&)> write;
    std::function<std::string()> read;
    std::function<std::vector<std::string>()> strayFiles;
    bool startsEmpty = false;
    std::function<void()> afterKill{};
    bool durableAtCallersCommit = false;
};

namespace detail {

// The contents a driver writes in turn: the committed one, the one a faulted write tries, and the
// one after it.
struct DriverContents {
    explicit DriverContents(const DurableWriter& writer)
        : before(writer.startsEmpty ? "" : "old content of " + writer.name), after(before + ", grown by a new part"),
          next(after + ", and by the next one")
    {}
    const std::string before;
    const std::string after;
    const std::string next;
};

// What a reader sees; a read that fails is seen as its error.
inline std::string readSeen(const DurableWriter& writer)
{
    try {
        return writer.read();
    } catch (const std::exception& e) {
        return std::string("unreadable: ") + e.what();
    }
}

// Also tidies what a failed or cut write left.
inline void expectNextWriteSucceeds(const DurableWriter& writer, const std::string& next)
{
    EXPECT_NO_THROW(writer.write(next));
    EXPECT_EQ(readSeen(writer), next);
    if (writer.strayFiles) {
        EXPECT_EQ(writer.strayFiles(), std::vector<std::string>());
    }
}

// Writes what survives a cut aside; a child that cannot ends with status 3.
inline void writeCutTree(const DurableImage& image, const std::string& out)
{
    try {
        image.materialize(out);
    } catch (...) {
        ::_exit(3);
    }
}

} // namespace detail

// Every (call kind x n-th call x errno) fault, and a kill at each write: a write that succeeds
// leaves the new content, one that fails the old content readable, and the next write succeeds.
template <auto SetHook> void expectDurableUnderFaults(const DurableWriter& writer)
{
    using Call = typename IoHook<SetHook>::Call;
    constexpr int MaxCalls = 64;
    const detail::DriverContents contents(writer);
    const std::string& before = contents.before;
    const std::string& after = contents.after;
    for (const Call call :
         {Call::Write, Call::Fsync, Call::Rename, Call::Close, Call::Unlink, Call::Syncfs, Call::Link}) {
        for (const int error : {ENOSPC, EIO, EINTR}) {
            for (int n = 1; n <= MaxCalls; ++n) {
                SCOPED_TRACE(writer.name + ": call kind " + std::to_string(static_cast<int>(call)) + ", call " +
                             std::to_string(n) + ", errno " + std::to_string(error));
                writer.write(before);
                bool succeeded = false;
                bool fired = false;
                {
                    IoFaultInjector<SetHook> fault(call, n, error);
                    try {
                        writer.write(after);
                        succeeded = true;
                    } catch (const std::exception&) {
                    }
                    fired = fault.fired();
                }
                EXPECT_EQ(detail::readSeen(writer), succeeded ? after : before);
                detail::expectNextWriteSucceeds(writer, contents.next);
                if (!fired) {
                    break;
                }
            }
        }
    }
    for (int n = 1; n <= MaxCalls; ++n) {
        SCOPED_TRACE(writer.name + ": killed at write " + std::to_string(n));
        writer.write(before);
        const bool killed = runKilledAtWrite<SetHook>(n, [&] { writer.write(after); });
        if (killed && writer.afterKill) {
            writer.afterKill();
        }
        const std::string seen = detail::readSeen(writer);
        EXPECT_TRUE(seen == before || seen == after) << seen;
        detail::expectNextWriteSucceeds(writer, contents.next);
        if (!killed) {
            break;
        }
    }
}

enum class PowerCut { BeforeStep, AfterReturn };

// Runs `body` in a forked child that follows what becomes durable under `root` (an fsync of a file
// or directory, a flush of the file system) and loses power before its n-th step (any call the
// hook sees but a read), or after `body` returned when it takes fewer steps: the tree under `root`
// is then what the cut left. The tree as it is at the call counts as durable. Nothing when the
// child failed (the test fails).
template <auto SetHook>
std::optional<PowerCut> runPowerCutAt(int n, const std::string& root, const std::function<void()>& body)
{
    using Call = typename IoHook<SetHook>::Call;
    struct Run {
        int limit;
        int steps;
        DurableImage* image;
        std::string out;
    };
    static Run run{};
    DurableImage image(root);
    const TempDir out(std::filesystem::path(root).parent_path().string());
    run = Run{n, 0, &image, out.path()};
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed, errno " << errno;
        return std::nullopt;
    }
    if (child == 0) {
        // Before a step the child dies as a cut process does; after `body` returned it ends well.
        SetHook([](Call call, int fd, size_t&) {
            if (call == Call::Read) {
                return 0;
            }
            if (++run.steps == run.limit) {
                detail::writeCutTree(*run.image, run.out);
                ::raise(SIGKILL);
            }
            try {
                if (call == Call::Fsync) {
                    run.image->synced(fd);
                } else if (call == Call::Syncfs) {
                    run.image->flushedAll();
                }
            } catch (...) {
                ::_exit(3);
            }
            return 0;
        });
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        detail::writeCutTree(*run.image, run.out);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ADD_FAILURE() << "writer child ended with status " << status;
        return std::nullopt;
    }
    replaceTree(root, out.path());
    return killed ? PowerCut::BeforeStep : PowerCut::AfterReturn;
}

// A power cut before each step of a write: what remains under `root` reads as the old content or
// the new, whole, and the next write succeeds; a write that returned survives the cut unless its
// caller's commit point makes it durable.
template <auto SetHook> void expectWholeAfterPowerCuts(const DurableWriter& writer, const std::string& root)
{
    constexpr int MaxSteps = 512;
    const detail::DriverContents contents(writer);
    for (int n = 1; n <= MaxSteps; ++n) {
        SCOPED_TRACE(writer.name + ": power cut before step " + std::to_string(n));
        writer.write(contents.before);
        const std::optional<PowerCut> cut = runPowerCutAt<SetHook>(n, root, [&] { writer.write(contents.after); });
        if (!cut) {
            return;
        }
        if (*cut == PowerCut::BeforeStep && writer.afterKill) {
            writer.afterKill();
        }
        const std::string seen = detail::readSeen(writer);
        if (*cut == PowerCut::AfterReturn && !writer.durableAtCallersCommit) {
            EXPECT_EQ(seen, contents.after) << "a write that returned was lost";
        } else {
            EXPECT_TRUE(seen == contents.before || seen == contents.after) << seen;
        }
        detail::expectNextWriteSucceeds(writer, contents.next);
        if (*cut == PowerCut::AfterReturn) {
            return;
        }
    }
    ADD_FAILURE() << writer.name << " took more than " << MaxSteps << " steps";
}

// A test of writers under faults and power cuts in a scratch directory. Retries after an I/O error wait through
// the sleep hook, so no test waits for real.
template <auto SetIoHook, auto SetSleepHook> class DurableWritersFixture : public ::testing::Test {
protected:
    void expectDurable(const DurableWriter& writer)
    {
        expectDurableUnderFaults<SetIoHook>(writer);
        expectPowerCutSafe(writer);
    }
    void expectPowerCutSafe(const DurableWriter& writer) { expectWholeAfterPowerCuts<SetIoHook>(writer, dir.path()); }

    TempDir dir;
    SleepRecorder<SetSleepHook> sleeps;
};

} // namespace palisor::testing
