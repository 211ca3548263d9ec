/*
 * Checks ScopedSharedMem, which keeps named shared blocks as files in one fixed directory and maps
 * them. A creator prepares the block under a working name, publishes it under the final name and
 * removes it when destroyed, while an opener only maps what exists. Much of the testing concerns
 * the directory, which must not be writable by other users: an unsafe one is moved aside or
 * refused. The tests change mounts, owners, limits and the umask, so their bodies run through the
 * isolation helpers and need root.
 */
#include "orvik/scoped_resource/scoped_shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/captured_core_log.h"

namespace {

using orvik::ScopedSharedMem;
using palisor::testing::readFile;
namespace fs = std::filesystem;

// Has to be the directory the class itself uses, because the tests look there for the files it
// makes.
const std::string ShmDir = "/tmp/orvik_shm";
constexpr int RW = PROT_READ | PROT_WRITE;

// A fresh, private /tmp/orvik_shm as this process would make it: root's, 0755.
void inShmDir(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({ShmDir}, [&body] {
        // Set explicitly, since the class does not accept a directory that has another owner or
        // that others can write to.
        ASSERT_EQ(::chown(ShmDir.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(ShmDir.c_str(), 0755), 0);
        body();
    });
}

// The directory is root's own, as this process makes it.
void expectOwnShmDir()
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a proper directory fails the check below.
    ASSERT_EQ(::lstat(ShmDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// O_CREAT makes the result the owner of the name. The unique_ptr lets a test end each block's life
// at a chosen point.
std::unique_ptr<ScopedSharedMem> create(const std::string& name, size_t size, int extraFlags = 0, off_t offset = 0)
{
    return std::make_unique<ScopedSharedMem>(name, O_RDWR | O_CREAT | extraFlags, 0600, size, RW, MAP_SHARED, offset);
}

// Without O_CREAT the object is a mere user of the block: the mode has no effect and its
// destruction leaves the file in place.
std::unique_ptr<ScopedSharedMem> open(const std::string& name, size_t size, int oflag = O_RDWR, int prot = RW)
{
    return std::make_unique<ScopedSharedMem>(name, oflag, 0600, size, prot, MAP_SHARED, 0);
}

TEST(ScopedSharedMemTest, TheCreatorOwnsTheFileAndOthersShareItsBytes)
{
    inShmDir([] {
        auto creator = create("x", 4096);
        EXPECT_EQ(creator->name(), "x");
        EXPECT_EQ(creator->size(), 4096u);
        EXPECT_EQ(readFile(ShmDir + "/x"), std::string(4096, '\0'));
        struct stat st {};
        ASSERT_EQ(::stat((ShmDir + "/x").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The working name must be gone once the constructor returns, as the block now goes by its
        // final name.
        EXPECT_FALSE(fs::exists(ShmDir + "/x.preparing"));

        auto other = open("x", 4096);
        // The two objects map the file separately, so bytes written through one show up in the
        // other only because both use MAP_SHARED.
        std::memcpy(creator->get(), "from creator", 12);
        EXPECT_EQ(std::string(static_cast<const char*>(other->cget()), 12), "from creator");
        std::memcpy(static_cast<char*>(other->get()) + 100, "back", 4);
        EXPECT_EQ(std::string(static_cast<const char*>(creator->cget()) + 100, 4), "back");

        // The opener goes first, to show that only the creator's end removes the file.
        other.reset();
        EXPECT_TRUE(fs::exists(ShmDir + "/x"));
        creator.reset();
        EXPECT_FALSE(fs::exists(ShmDir + "/x"));
    });
}

TEST(ScopedSharedMemTest, CreatingAnExistingNameReplacesTheBlock)
{
    inShmDir([] {
        auto first = create("x", 4096);
        std::memcpy(first->get(), "old", 3);
        // O_EXCL does not protect an existing x, which is replaced all the same. The name must
        // then refer to a new file, because emptying the old one would also have wiped what first
        // still sees.
        auto second = create("x", 8192, O_EXCL);
        EXPECT_EQ(readFile(ShmDir + "/x"), std::string(8192, '\0'));
        EXPECT_EQ(std::string(static_cast<const char*>(first->cget()), 3), "old") << "the old mapping stays";

        // The first creator no longer owns the name: going away must not take the new block with it.
        first.reset();
        ASSERT_TRUE(fs::exists(ShmDir + "/x"));
        EXPECT_EQ(fs::file_size(ShmDir + "/x"), 8192u);
        second.reset();
        EXPECT_FALSE(fs::exists(ShmDir + "/x"));
    });
}

TEST(ScopedSharedMemTest, ALeftoverWorkingFileStopsOnlyExclusiveCreation)
{
    inShmDir([] {
        std::ofstream(ShmDir + "/x.preparing") << "left by a crash";
        // O_EXCL applies to the working file: if one is already there, it may belong to another
        // creator, so it is neither reused nor removed.
        EXPECT_THROW(create("x", 4096, O_EXCL), orvik::exception::FileExist);
        EXPECT_TRUE(fs::exists(ShmDir + "/x.preparing")) << "not ours to remove";
        EXPECT_FALSE(fs::exists(ShmDir + "/x"));

        // Without O_EXCL the leftover is no obstacle, and none of its text may show up in the new
        // block.
        const auto block = create("x", 4096, O_TRUNC);
        EXPECT_EQ(readFile(ShmDir + "/x"), std::string(4096, '\0'));
        EXPECT_FALSE(fs::exists(ShmDir + "/x.preparing"));
    });
}

TEST(ScopedSharedMemTest, OpeningWithoutCreateNeedsAFileLargeEnough)
{
    inShmDir([] {
        EXPECT_THROW(open("missing", 4096), orvik::exception::FileNotExist);
        const auto block = create("x", 4096);
        try {
            open("x", 8192);
            FAIL() << "the block is smaller than the mapping";
        } catch (const orvik::exception::InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("file size not enough for mmap"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::exists(ShmDir + "/x")) << "an opener never removes the block";
    });
}

TEST(ScopedSharedMemTest, BzeroClearsExactlyTheMappedRange)
{
    inShmDir([] {
        // Only 100 bytes are mapped, but they start at offset 4096, so the file has to be 4196
        // bytes long.
        const auto window = create("x", 100, 0, 4096);
        EXPECT_EQ(fs::file_size(ShmDir + "/x"), 4196u);
        const auto whole = open("x", 4196);
        // Fills the file through a second mapping, so that the bytes in front of the window hold a
        // value which bzero must leave alone.
        std::memset(whole->get(), 0xff, 4196);
        const_cast<ScopedSharedMem&>(*window).bzero();
        const std::string bytes = readFile(ShmDir + "/x");
        EXPECT_EQ(bytes.substr(0, 4096), std::string(4096, '\xff'));
        EXPECT_EQ(bytes.substr(4096), std::string(100, '\0'));

        auto reader = open("x", 4196, O_RDONLY, PROT_READ);
        EXPECT_TRUE(reader->isReadOnly());
        // Writing to a PROT_READ page would kill the process with a signal, so the call has to
        // throw before it touches the memory.
        EXPECT_THROW(reader->bzero(), orvik::exception::InvalidArgument);
    });
}

TEST(ScopedSharedMemTest, UnlinkingEarlyKeepsTheMappingAndSilencesTheDestructor)
{
    inShmDir([] {
        // Lives longer than the block below, so that messages from the block's destructor are
        // captured too.
        const core_test::CapturedCoreLog log(ShmDir + "/test.log");
        ASSERT_TRUE(log.ready());
        {
            auto block = create("x", 64);
            block->unlinkShmFile();
            EXPECT_FALSE(fs::exists(ShmDir + "/x"));
            block->unlinkShmFile(); // already gone: no error
            std::memcpy(block->get(), "still mapped", 12);
            EXPECT_EQ(std::string(static_cast<const char*>(block->cget()), 12), "still mapped");
        }
        // The block's destructor has run by now. Trying to remove the missing file again must not
        // be reported as a failure.
        EXPECT_EQ(log.text().find("failed to unlink"), std::string::npos) << log.text();
    });
}

TEST(ScopedSharedMemTest, AFailedCreationLeavesNoFilesBehind)
{
    inShmDir([] {
        const auto existing = create("x", 64);
        // The file-size limit makes sizing the new block fail.
        std::signal(SIGXFSZ, SIG_IGN);
        // 1024 bytes is far below the 1048576 requested, yet leaves room for the 64-byte block
        // made further down. With SIGXFSZ ignored, passing the limit makes the call fail instead
        // of ending the process.
        const rlimit limit{1024, 1024};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        try {
            create("x", 1 << 20);
            FAIL() << "sizing beyond the file-size limit must fail";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("failed to prepare sized fd, shm path: [/tmp/orvik_shm/x], sizeShm: "
                                                 "[1048576]"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(ShmDir + "/x.preparing"));
        EXPECT_TRUE(fs::exists(ShmDir + "/x")) << "another creator's block stays";

        // Mapping flags the system refuses: the new block is published, then taken back.
        EXPECT_THROW(ScopedSharedMem(std::string("y"), O_RDWR | O_CREAT, 0600, 64, RW, 0, 0),
                     orvik::exception::Exception);
        // The flags value 0 contains neither MAP_SHARED nor MAP_PRIVATE, so mmap fails although
        // the file was already sized and published. The constructor has to clean up itself,
        // because no destructor runs for an object whose constructor throws.
        EXPECT_FALSE(fs::exists(ShmDir + "/y"));
        EXPECT_FALSE(fs::exists(ShmDir + "/y.preparing"));
    });
}

TEST(ScopedSharedMemTest, NamesMustStayInsideTheDirectory)
{
    inShmDir([] {
        // The name becomes part of a path: an empty one or a dot would mean the directory itself,
        // two dots its parent, and a slash would lead to some other directory.
        for (const std::string name : {"", ".", "..", "a/b", "../x"}) {
            SCOPED_TRACE(name);
            EXPECT_THROW(create(name, 64), orvik::exception::InvalidArgument);
        }
        // The constructor that takes a full path must keep to the same directory, so a path
        // elsewhere is refused before a file is made.
        const palisor::testing::TempDir outside;
        EXPECT_THROW(
            ScopedSharedMem(orvik::Path(outside / "x"), O_RDWR | O_CREAT, 0600, 64, RW, MAP_SHARED, int64_t{0}),
            orvik::exception::InvalidArgument);
        EXPECT_FALSE(fs::exists(outside / "x"));
        const ScopedSharedMem byPath(orvik::Path(ShmDir + "/p"), O_RDWR | O_CREAT, 0600, 64, RW, MAP_SHARED,
                                     int64_t{0});
        // The name is the last component of the path that was passed in.
        EXPECT_EQ(byPath.name(), "p");
        EXPECT_EQ(orvik::get_shared_memory_path("p"), orvik::Path(ShmDir + "/p"));
        EXPECT_EQ(orvik::get_shared_memory_relative_path("p"), orvik::Path("orvik_shm/p"));
    });
}

// A directory state in which somebody other than the running user could control the files, given
// as owner and permission bits. It serves both the case where the directory can be renamed and the
// case where it cannot.
struct UnsafeDirCase {
    const char* what;
    uid_t owner;
    mode_t mode;
};

// What another user (or nobody) can write to is moved aside whole, and the block is made in a directory made again.
TEST(ScopedSharedMemTest, ADirectoryOthersControlIsMovedAsideAndMadeAgain)
{
    const std::vector<UnsafeDirCase> cases = {
        {"another owner", palisor::testing::kUnprivilegedId, 0755},
        {"world-writable", 0, 0777},
        {"group-writable", 0, 0775},
    };
    for (const UnsafeDirCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Here the private area is /tmp as a whole, and the test makes orvik_shm in it as an
        // ordinary directory, which can be renamed.
        palisor::testing::runInPrivateMounts({"/tmp"}, [&c] {
            ASSERT_EQ(::mkdir(ShmDir.c_str(), c.mode), 0);
            // mkdir applies the umask, which may take away the very write bits the case is about,
            // so the mode is set again.
            ASSERT_EQ(::chmod(ShmDir.c_str(), c.mode), 0);
            std::ofstream(ShmDir + "/planted", std::ios::binary) << "p";
            ASSERT_EQ(::chown(ShmDir.c_str(), c.owner, 0), 0);
            // The log is kept outside the shared memory directory, because that directory is about
            // to be renamed.
            palisor::testing::TempDir logs;
            const core_test::CapturedCoreLog log(logs / "test.log");
            const auto block = create("x", 64);
            expectOwnShmDir();
            EXPECT_EQ(palisor::testing::namesIn(ShmDir), std::vector<std::string>{"x"});
            std::vector<std::string> aside;
            for (const std::string& name : palisor::testing::namesIn("/tmp")) {
                // The trailing dot keeps orvik_shm itself out of the list. rfind with position 0
                // can match only at the start, so this is a prefix test.
                if (name.rfind("orvik_shm.", 0) == 0) {
                    aside.push_back(name);
                }
            }
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0].rfind("orvik_shm.taken-", 0), 0u) << aside[0];
            // The old content travels with the renamed directory and is not deleted.
            EXPECT_EQ(readFile("/tmp/" + aside[0] + "/planted"), "p");
            char found[64];
            // The logged mode includes the file type bits: a directory with mode 0777 prints as
            // 40777.
            std::snprintf(found, sizeof found, "uid[%u], mode[%o]", static_cast<unsigned>(c.owner),
                          static_cast<unsigned>(S_IFDIR | c.mode));
            EXPECT_TRUE(log.contains("unsafe shared memory dir[/tmp/orvik_shm], " + std::string(found) +
                                     ": moved aside to [/tmp/" + aside[0] + "]"))
                << log.text();
        });
    }
}

// A mount point cannot be renamed: one that others control is refused.
TEST(ScopedSharedMemTest, ADirectoryOthersControlThatCannotBeMovedIsRefused)
{
    // The sticky bit stops users from deleting each other's files but not from adding new ones, so
    // such a directory is refused as well.
    const std::vector<UnsafeDirCase> cases = {
        {"another owner", palisor::testing::kUnprivilegedId, 0755},
        {"world-writable", 0, 0777},
        {"sticky and world-writable", 0, 01777},
        {"group-writable", 0, 0775},
    };
    for (const UnsafeDirCase& c : cases) {
        SCOPED_TRACE(c.what);
        inShmDir([&c] {
            // A mount point cannot be moved aside.
            ASSERT_EQ(::mount("tmpfs", ShmDir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
            // Owner and mode are set after the mount, because the root of the new tmpfs hides the
            // directory beneath it and is what the class gets to see.
            ASSERT_EQ(::chown(ShmDir.c_str(), c.owner, 0), 0);
            ASSERT_EQ(::chmod(ShmDir.c_str(), c.mode), 0);
            // As long as the 64 bytes that open asks for, so a short file cannot be the reason for
            // the refusal.
            std::ofstream(ShmDir + "/planted", std::ios::binary) << std::string(64, 'p');
            EXPECT_THROW(create("x", 64), orvik::exception::NoPerm);
            EXPECT_THROW(open("planted", 64), orvik::exception::NoPerm);
            // The directory must be checked before anything is written to it, so not even the
            // working file may appear.
            EXPECT_FALSE(fs::exists(ShmDir + "/x.preparing"));
            EXPECT_FALSE(fs::exists(ShmDir + "/x"));
        });
    }
}

TEST(ScopedSharedMemTest, RemovingFilesTakesOnlyPickedPlainFilesOfASafeDirectory)
{
    inShmDir([] {
        std::ofstream(ShmDir + "/stale", std::ios::binary) << "s";
        std::ofstream(ShmDir + "/kept", std::ios::binary) << "k";
        ASSERT_EQ(::symlink("/etc/hostname", (ShmDir + "/stale-link").c_str()), 0);
        ASSERT_EQ(::mkdir((ShmDir + "/stale-dir").c_str(), 0700), 0);
        const auto pick = [](const std::string& name) { return name.rfind("stale", 0) == 0; };
        // The predicate accepts three names, but the link and the directory are not plain files,
        // so a single removal is counted.
        EXPECT_EQ(ScopedSharedMem::removeFiles(pick), 1u);
        EXPECT_EQ(palisor::testing::namesIn(ShmDir), (std::vector<std::string>{"kept", "stale-dir", "stale-link"}));

        ASSERT_EQ(::chmod(ShmDir.c_str(), 0777), 0);
        // This predicate picks everything, so the surviving file shows that the directory is
        // checked before any removal.
        EXPECT_THROW(ScopedSharedMem::removeFiles([](const std::string&) { return true; }), orvik::exception::NoPerm);
        EXPECT_TRUE(fs::exists(ShmDir + "/kept"));
    });
}

TEST(ScopedSharedMemTest, TheDirectoryIsCreatedSafeWhateverTheUmask)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        ::umask(0077);
        {
            const auto block = create("x", 64);
            // With umask 0077 a plain mkdir asking for 0755 would give 0700, so the mode has to be
            // put right afterwards.
            expectOwnShmDir();
        }
        // rmdir works only on an empty directory, so this also confirms that the block took its
        // file away.
        ASSERT_EQ(::rmdir(ShmDir.c_str()), 0);

        // Something else in its place is never followed: it is moved aside and the directory made again.
        ASSERT_EQ(::mkdir("/tmp/elsewhere", 0755), 0);
        // The link leads to a directory of root's that others cannot write to, so a check that
        // followed the link would find nothing wrong with it.
        ASSERT_EQ(::symlink("/tmp/elsewhere", ShmDir.c_str()), 0);
        const auto block = create("x", 64);
        // Had the link been followed, the block would have ended up in its target.
        EXPECT_FALSE(fs::exists("/tmp/elsewhere/x"));
        expectOwnShmDir();
        EXPECT_TRUE(fs::exists(ShmDir + "/x"));
    });
}

TEST(ScopedSharedMemTest, TheDirectoryCanBeHandedToAnotherUser)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const unsigned nobody = palisor::testing::kUnprivilegedId;
        ScopedSharedMem::PrepareAndSetOwnShareMemDir(nobody, nobody);
        // The second call finds the directory already in the other user's hands and must leave the
        // same owner and mode.
        ScopedSharedMem::PrepareAndSetOwnShareMemDir(nobody, nobody); // again, e.g. at the next start
        struct stat st {};
        ASSERT_EQ(::lstat(ShmDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_gid, nobody);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        // Creating and opening must work although the directory is not root's, because it belongs
        // to the user the process now runs as.
        palisor::testing::runAsUnprivileged([] {
            const auto block = create("x", 64);
            std::memcpy(block->get(), "nobody's", 8);
            // The temporary opener lives until the end of the full expression, so the eight bytes
            // are copied into the string while they are still mapped.
            EXPECT_EQ(std::string(static_cast<const char*>(open("x", 64)->cget()), 8), "nobody's");
        });
    });
}

} // namespace
