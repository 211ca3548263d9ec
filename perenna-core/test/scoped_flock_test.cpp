/*
 * Checks the two lock holders: ScopedFdFlock locks a descriptor it is given, and ScopedFlock
 * starts from the path of a lock file. An flock lock belongs to an open file description, so a
 * second open of the same file conflicts even within one process. The fixture relies on this to
 * probe whether the lock is free.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedFd;
using orvik::ScopedFdFlock;
using orvik::ScopedFlock;

class ScopedFlockTest : public ::testing::Test {
protected:
    // The file has to exist beforehand, because neither the probe nor ScopedFlock creates it.
    void SetUp() override { std::ofstream(lockFile) << ""; }

    // Whether a separate open file description could take the lock right now.
    bool isFree()
    {
        const ScopedFd other(Path(lockFile), O_RDONLY);
        // Without LOCK_NB the probe would wait for a lock held by its own thread and never return.
        if (::flock(other.get(), LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        ::flock(other.get(), LOCK_UN);
        return true;
    }

    palisor::testing::TempDir dir;
    // Must stay below dir, since members are initialised in declaration order and this one uses
    // dir.
    const std::string lockFile = dir / "lock";
};

TEST_F(ScopedFlockTest, BadOperationsAreRefused)
{
    const ScopedFd fd(Path(lockFile), O_RDONLY);
    // None of these names exactly one of LOCK_SH and LOCK_EX, with or without LOCK_NB.
    for (const int operation : {0, LOCK_UN, LOCK_NB, LOCK_SH | LOCK_EX, LOCK_UN | LOCK_NB}) {
        try {
            ScopedFdFlock lock(fd, operation, false);
            ADD_FAILURE() << operation << " accepted";
        } catch (const orvik::exception::InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("bad flock operation [" + std::to_string(operation) + "]"),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(isFree());
}

TEST_F(ScopedFlockTest, HeldUntilDestructionAndConflictsAreLocked)
{
    const ScopedFd fd(Path(lockFile), O_RDONLY);
    {
        const ScopedFdFlock lock(fd, LOCK_EX | LOCK_NB, true);
        EXPECT_FALSE(isFree());
        const ScopedFd other(Path(lockFile), O_RDONLY);
        try {
            ScopedFdFlock second(other, LOCK_SH | LOCK_NB, false);
            ADD_FAILURE() << "a conflicting lock was granted";
        } catch (const orvik::exception::Locked& e) {
            EXPECT_NE(std::string(e.what()).find("Error:locking file [" + lockFile + "] failed"), std::string::npos);
        }
    }
    EXPECT_TRUE(isFree());
}

TEST_F(ScopedFlockTest, LockFileMustExist)
{
    {
        const ScopedFlock lock(Path(lockFile), LOCK_EX, false);
        EXPECT_FALSE(isFree());
    }
    EXPECT_TRUE(isFree());

    const std::string missing = dir / "missing.lock";
    EXPECT_THROW(ScopedFlock(Path(missing), LOCK_EX, false), orvik::exception::FileNotExist);
    EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "no lock file is created";
}

} // namespace
