/*
 * Checks that a KSTUtils::Signal object turns a write to a broken pipe into an ordinary error, and
 * that it ends its process with SIGTERM once the process named in the constructor is gone. The
 * tests run in forked children because signal handling and the subreaper setting belong to the
 * whole process and would otherwise stay with the test runner. The two tests about the starter use
 * three generations: the child, a middle process, and an orphan holding the Signal object.
 */
#include <kst-utils/platform/linux/signal.h>

#include <palisor/testing/forked_child.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

// Starts a middle process that starts the proxy stand-in `body` and then ends, at once or once `body` reports
// ready. The calling process adopts the orphan; returns how the orphan ended.
int orphanEnding(void (*body)(pid_t middle, int readyFd), bool middleWaitsForReady)
{
    // As a subreaper, this process becomes the parent of the orphan when the middle ends.
    // Otherwise the orphan could go to init and the waitpid for it would fail.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    // Only the middle learns the orphan's pid from fork, so it is passed up through this second
    // pipe.
    int orphanPipe[2];
    EXPECT_EQ(::pipe(orphanPipe), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        // Taken before the fork: the middle may be gone before the orphan could ask.
        const pid_t self = ::getpid();
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            body(self, ready[1]);
            ::_exit(0);
        }
        (void)!::write(orphanPipe[1], &orphan, sizeof orphan);
        char byte;
        // Waiting here makes the middle end after the orphan's set-up; without the wait it may end
        // before.
        if (middleWaitsForReady) {
            (void)!::read(ready[0], &byte, 1);
        }
        ::_exit(0);
    }
    pid_t orphan = -1;
    EXPECT_EQ(::read(orphanPipe[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    int status = 0;
    // Once the middle can be reaped, its child has already been handed to this process, so the
    // second wait finds it.
    EXPECT_EQ(::waitpid(middle, &status, 0), middle);
    EXPECT_EQ(::waitpid(orphan, &status, 0), orphan);
    return status;
}

} // namespace

TEST(KstSignal, BrokenPipeIsAnErrorNotTheEnd)
{
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           // The starter given here is the real parent, so its end
                                           // plays no part in this test.
                                           KSTUtils::Signal signal(::getppid());
                                           int ends[2];
                                           ASSERT_EQ(::pipe(ends), 0);
                                           ::close(ends[0]);
                                           errno = 0;
                                           // By default SIGPIPE would kill the process before
                                           // write could return, so getting -1 at all shows that
                                           // the signal no longer does so.
                                           EXPECT_EQ(::write(ends[1], "x", 1), -1);
                                           EXPECT_EQ(errno, EPIPE);
                                           signal.clean();
                                       });
}

TEST(KstSignal, TheProxyEndsWhenItsStarterEnds)
{
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           const int status = orphanEnding(
                                               [](pid_t middle, int readyFd) {
                                                   // The ready byte follows the constructor, so the
                                                   // middle cannot end before the set-up is complete.
                                                   // After that, only a signal gets the process out of
                                                   // pause.
                                                   KSTUtils::Signal signal(middle);
                                                   (void)!::write(readyFd, "r", 1);
                                                   ::pause();
                                               },
                                               true);
                                           EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
                                       });
}

TEST(KstSignal, TheProxyEndsWhenItsStarterEndedBeforeTheSetUp)
{
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           const int status = orphanEnding(
                                               [](pid_t middle, int) {
                                                   // The parent pid changes as soon as the middle is
                                                   // gone, so the loop ends only when the starter no
                                                   // longer exists. A notice of its death requested now
                                                   // would come too late, and the constructor has to
                                                   // notice the loss itself.
                                                   while (::getppid() == middle) {
                                                       ::usleep(1000);
                                                   }
                                                   KSTUtils::Signal signal(middle);
                                                   ::pause();
                                               },
                                               false);
                                           EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
                                       });
}
