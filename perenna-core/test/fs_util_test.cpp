#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "palisor/testing/command.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

namespace os = orvik::os;
using orvik::Path;
using palisor::testing::messageOf;
using palisor::testing::runChecked;
using palisor::testing::runCommand;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Installs the hook for one test and takes it away again.
class ScopedIoFault {
public:
    explicit ScopedIoFault(os::IoFaultHook hook) : _previous(os::setIoFaultHook(hook)) {}
    ~ScopedIoFault() { os::setIoFaultHook(_previous); }

private:
    os::IoFaultHook _previous;
};

// A signal that interrupts blocking calls (no SA_RESTART) and does nothing else.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &_previous);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &_previous, nullptr); }

private:
    struct sigaction _previous {};
};

TEST(FsUtilReadTest, ShortOnlyAtEndOfFileAndArgumentsChecked)
{
    TempDir dir;
    writeFile(dir / "ten", "0123456789");
    const Fd fd(::open((dir / "ten").c_str(), O_RDONLY));
    char buffer[100];
    EXPECT_EQ(os::readAdv(fd.get(), buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(os::readAdv(fd.get(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(os::readAdv(fd.get(), buffer, 0), 0u);

    EXPECT_EQ(os::preadAdv(fd.get(), buffer, 4, 3), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10) << "pread must not move the position";

    EXPECT_THROW(os::readAdv(fd.get(), nullptr, 0), orvik::exception::InvalidArgument);
    EXPECT_THROW(os::preadAdv(-1, buffer, 1, 0), orvik::exception::InvalidArgument);
    EXPECT_THROW(os::writeAdv(fd.get(), nullptr, 1), orvik::exception::InvalidArgument);
    EXPECT_NE(messageOf([&] { os::pwriteAdv(-1, buffer, 1, 0); }).find("invalid argument, stBuf["), std::string::npos);
}

int interruptAndShorten(os::IoCall, int, size_t& request)
{
    static int calls = 0;
    request = 1;
    return ++calls % 2 == 1 ? EINTR : 0; // every other call is interrupted
}

TEST(FsUtilReadTest, InterruptedAndShortTransfersAreCompleted)
{
    TempDir dir;
    const std::string text = "interrupted but whole";
    writeFile(dir / "f", text);
    const Fd fd(::open((dir / "f").c_str(), O_RDWR));
    std::string back(text.size(), '\0');
    {
        ScopedIoFault fault(&interruptAndShorten);
        EXPECT_EQ(os::preadAdv(fd.get(), back.data(), back.size(), 0), text.size());
        os::pwriteAdv(fd.get(), "INTERRUPTED", 11, 0);
    }
    EXPECT_EQ(back, text);
    EXPECT_EQ(os::preadAdv(fd.get(), back.data(), back.size(), 0), text.size());
    EXPECT_EQ(back, "INTERRUPTED but whole");

    // A scattered read taken one byte at a time fills each buffer in turn; it ends short at the end of the file.
    std::string first(4, '.');
    std::string second(7, '.');
    std::string third(20, '.');
    const iovec buffers[] = {
        {first.data(), first.size()}, {second.data(), second.size()}, {third.data(), third.size()}};
    {
        ScopedIoFault fault(&interruptAndShorten);
        EXPECT_EQ(os::preadvAdv(fd.get(), buffers, 3, 2), text.size() - 2);
    }
    EXPECT_EQ(first + second + third, "TERRUPTED but whole" + std::string(12, '.'));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "preadv must not move the position";
    EXPECT_THROW(os::preadvAdv(fd.get(), buffers, 0, 0), orvik::exception::InvalidArgument);
}

// The offsets the hook was told of, one a call; -1 for a call without one.
std::vector<int64_t> g_hookedOffsets;
int recordOffsetInPiecesOfFour(os::IoCall, int, size_t& request)
{
    const std::optional<uint64_t> offset = os::ioFaultOffset();
    g_hookedOffsets.push_back(offset ? static_cast<int64_t>(*offset) : -1);
    request = std::min<size_t>(request, 4);
    return 0;
}

// A hook that fails a file's reads past some point needs the offset of each piece of a positioned transfer.
TEST(FsUtilReadTest, TheHookIsToldWhereEachPieceOfAPositionedTransferBegins)
{
    TempDir dir;
    writeFile(dir / "f", "0123456789abcdef");
    const Fd fd(::open((dir / "f").c_str(), O_RDWR));
    char buffer[10];
    const iovec buffers[] = {{buffer, 3}, {buffer + 3, 7}};
    const struct {
        const char* name;
        std::function<void()> transfer;
        std::vector<int64_t> offsets;
    } cases[] = {
        {"pread", [&] { os::preadAdv(fd.get(), buffer, 10, 2); }, {2, 6, 10}},
        {"preadv", [&] { os::preadvAdv(fd.get(), buffers, 2, 5); }, {5, 9, 13}},
        {"pwrite", [&] { os::pwriteAdv(fd.get(), "wxyz", 4, 12); }, {12}},
        {"read, at the descriptor's position", [&] { os::readAdv(fd.get(), buffer, 6); }, {-1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_hookedOffsets.clear();
        {
            ScopedIoFault fault(&recordOffsetInPiecesOfFour);
            c.transfer();
        }
        EXPECT_EQ(g_hookedOffsets, c.offsets);
    }
    g_hookedOffsets.clear();
    os::readAdv(fd.get(), buffer, 1);
    EXPECT_FALSE(os::ioFaultOffset().has_value()) << "outside a hook call";
}

TEST(FsUtilReadTest, FailuresRaiseTheClassOfTheirErrno)
{
    TempDir dir;
    writeFile(dir / "f", "x");
    const Fd readOnly(::open((dir / "f").c_str(), O_RDONLY));
    const Fd full(::open("/dev/full", O_WRONLY));
    char byte = 'x';

    EXPECT_THROW(os::writeAdv(full.get(), &byte, 1), orvik::exception::NoSpace);
    const std::string message = messageOf([&] { os::writeAdv(readOnly.get(), &byte, 1); });
    EXPECT_NE(message.find("failed to write, errno=[9/"), std::string::npos) << message;
    const Fd writeOnly(::open((dir / "f").c_str(), O_WRONLY));
    EXPECT_NE(messageOf([&] { os::readAdv(writeOnly.get(), &byte, 1); }).find("failed to read, errno=[9/"),
              std::string::npos);
}

TEST(FsUtilWriteTest, PipeReaderTakingSmallPiecesGetsEveryByte)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Fd readEnd(fds[0]);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::string received;
    std::thread reader([&] {
        char piece[100];
        ssize_t got = 0;
        while ((got = ::read(readEnd.get(), piece, sizeof piece)) > 0) {
            received.append(piece, static_cast<size_t>(got));
        }
    });
    os::writeAdv(fds[1], data.data(), data.size());
    ::close(fds[1]);
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST(FsUtilWritevTest, InterruptedPartialTransfersLandInOrderExactlyOnce)
{
    InterruptingSignal signal;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Fd readEnd(fds[0]);

    std::vector<std::string> buffers;
    std::vector<iovec> iov;
    std::string expected;
    for (int i = 0; i < 48; ++i) {
        buffers.emplace_back(static_cast<size_t>(1000 + i * 1777), static_cast<char>('A' + i % 26));
        buffers.emplace_back(); // empty elements must not confuse the bookkeeping
    }
    for (const std::string& b : buffers) {
        iov.push_back(iovec{const_cast<char*>(b.data()), b.size()});
        expected += b;
    }

    std::string received;
    std::thread reader([&] {
        char piece[4096];
        ssize_t got = 0;
        while ((got = ::read(readEnd.get(), piece, sizeof piece)) > 0) {
            received.append(piece, static_cast<size_t>(got));
        }
    });
    std::atomic<bool> done{false};
    std::thread writer([&] {
        os::writevAdv(fds[1], iov.data(), static_cast<int>(iov.size()));
        done = true;
    });
    while (!done) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    writer.join();
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST(FsUtilWritevTest, ArgumentsAndEmptyVectors)
{
    const std::string_view invalid = "invalid arguments, fd[";
    iovec one{const_cast<char*>("x"), 1};
    EXPECT_NE(messageOf([&] { os::writevAdv(1, nullptr, 1); }).find(invalid), std::string::npos);
    EXPECT_NE(messageOf([&] { os::writevAdv(1, &one, 0); }).find(invalid), std::string::npos);
    EXPECT_NE(messageOf([&] { os::writevAdv(-1, &one, 1); }).find(invalid), std::string::npos);

    // Nothing to write: no system call, so even a descriptor that cannot be written is fine.
    iovec empty[2] = {{nullptr, 0}, {nullptr, 0}};
    const Fd devNull(::open("/dev/null", O_RDONLY));
    EXPECT_NO_THROW(os::writevAdv(devNull.get(), empty, 2));
    EXPECT_NE(messageOf([&] { os::writevAdv(devNull.get(), &one, 1); }).find("failed to writev"), std::string::npos);
}

TEST(FsUtilSendfileTest, CopiesUntilTheSourceEnds)
{
    TempDir dir;
    std::string data(1 << 20, 'q');
    data[12345] = 'z';
    writeFile(dir / "src", data);
    const Fd src(::open((dir / "src").c_str(), O_RDONLY));
    const Fd dst(::open((dir / "dst").c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(os::sendfile(src.get(), 3ull << 20, dst.get()), data.size());
    EXPECT_TRUE(palisor::testing::readFile(dir / "dst") == data);

    EXPECT_EQ(os::sendfile(-1, 0, -1), 0u) << "no system call for nothing";
    ::lseek(src.get(), 0, SEEK_SET);
    const std::string message = messageOf([&] { os::sendfile(src.get(), 5, src.get()); });
    EXPECT_NE(message.find("failed to sendFile[5]"), std::string::npos) << message;
}

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir / "r";
        std::filesystem::create_directories(root + "/a");
        writeFile(root + "/a/x", "x");
        writeFile(root + "/b", "b");
        std::filesystem::create_directories(dir / "elsewhere");
        writeFile(dir / "elsewhere/inner", "i");
        std::filesystem::create_directory_symlink(dir / "elsewhere", root + "/link");
    }

    std::vector<std::string> walk(bool allowSymLink)
    {
        std::vector<std::string> seen;
        os::traverseDirectory(Path(root), allowSymLink, [&](const std::filesystem::directory_entry& e) {
            seen.push_back(e.path().string().substr(root.size() + 1));
        });
        return seen;
    }

    static size_t indexOf(const std::vector<std::string>& seen, const std::string& name)
    {
        return static_cast<size_t>(std::find(seen.begin(), seen.end(), name) - seen.begin());
    }

    TempDir dir;
    std::string root;
};

TEST_F(WalkTest, PreOrderAndSymbolicLinksEnteredOnlyWhenAllowed)
{
    const std::vector<std::string> plain = walk(false);
    EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()), (std::set<std::string>{"a", "a/x", "b", "link"}));
    EXPECT_LT(indexOf(plain, "a"), indexOf(plain, "a/x"));

    const std::vector<std::string> following = walk(true);
    EXPECT_EQ(std::set<std::string>(following.begin(), following.end()),
              (std::set<std::string>{"a", "a/x", "b", "link", "link/inner"}));
}

TEST_F(WalkTest, FailuresAndCallbackExceptions)
{
    try {
        os::traverseDirectory(Path(dir / "missing"), false, [](const auto&) {});
        FAIL() << "walked a missing directory";
    } catch (const orvik::exception::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("failed to traverseDirectory, "), std::string::npos) << e.what();
    }
    EXPECT_THROW(os::traverseDirectory(Path(root), false, [](const auto&) { throw std::range_error("mine"); }),
                 std::range_error);
}

TEST_F(WalkTest, OneLevelListingAndRegularFileCount)
{
    std::filesystem::create_directory(dir / "empty");
    EXPECT_TRUE(os::listDirectory(Path(dir / "empty")).empty());
    const std::vector<std::string> listed = os::listDirectory(Path(root));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{root + "/a", root + "/b", root + "/link"}));

    std::filesystem::create_symlink(root + "/b", root + "/link_to_file");
    std::filesystem::create_symlink(root + "/gone", root + "/dangling");
    EXPECT_EQ(os::getRegularFileCount(Path(root)), 2u) << "b and the link to it";
}

class DuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "t/sub/excluded");
        std::filesystem::create_directories(dir / "t/special");
        writeFile(dir / "t/f100", std::string(100, 'a'));
        writeFile(dir / "t/sub/f50", std::string(50, 'b'));
        writeFile(dir / "t/sub/excluded/f1000", std::string(1000, 'c'));
        writeFile(dir / "t/special/f25", std::string(25, 'd'));
    }

    TempDir dir;
};

TEST_F(DuTest, SumsRegularFilesAndSkipsExcludedDirectories)
{
    const Path root(dir / "t");
    EXPECT_EQ(os::du(root), 1175u);
    EXPECT_EQ(os::du(root, {Path(root).join("sub/excluded")}), 175u);
}

TEST_F(DuTest, SpecialFilesCountNothingAndTheWalkGoesOn)
{
    ASSERT_EQ(::mkfifo((dir / "t/special/fifo").c_str(), 0600), 0);
    const Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "t/special/sock";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_symlink(dir / "t/nowhere", dir / "t/special/dangling");

    EXPECT_EQ(os::du(Path(dir / "t")), 1175u);
}

TEST_F(DuTest, AWalkThatCannotFinishIsAnError)
{
    EXPECT_THROW(os::du(Path(dir / "missing")), orvik::exception::FileNotExist);

    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up a directory nobody may read";
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* open : {"t", "t/sub", "t/special"}) {
        ::chmod((dir / open).c_str(), 0755);
    }
    ::chmod((dir / "t/sub/excluded").c_str(), 0700);
    const std::string root = dir / "t";
    palisor::testing::runAsUnprivileged([&root] {
        try {
            os::du(Path(root));
            ADD_FAILURE() << "a partial sum was reported as the total";
        } catch (const orvik::exception::NoPerm& e) {
            EXPECT_NE(std::string(e.what()).find("Error incrementing iterator in folder [" + root + "]"),
                      std::string::npos)
                << e.what();
        }
    });
}

TEST(FsUtilStatTest, BlockSizeAndModificationTime)
{
    TempDir dir;
    const std::string file = dir / "f";
    writeFile(file, std::string(8192, 'x'));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(os::getBlockSize(Path(file)), static_cast<uint64_t>(st.st_blocks) * 512);
    EXPECT_EQ(os::getBlockSize(Path(dir / "missing")), std::numeric_limits<uint64_t>::max());

    const timespec times[2] = {{1000, 0}, {1234567, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::filesystem::create_symlink(file, dir / "link");
    const timespec linkTimes[2] = {{1000, 0}, {7654321, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "link").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(os::getmtime(Path(file)), 1234567);
    EXPECT_EQ(os::getmtime(Path(dir / "link")), 7654321) << "the link's own time";
    try {
        os::getmtime(Path(dir / "missing"));
        FAIL() << "no error for a missing path";
    } catch (const orvik::exception::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("failed to lstat[" + (dir / "missing") + "]"), std::string::npos);
    }
}

TEST(FsUtilVolumeTest, CapacityAndReadOnlyMounts)
{
    palisor::testing::runInPrivateMounts({"/pv"}, [] {
        const os::DiskSize size = os::statDisk(Path("/pv"));
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs("/pv", &vfs), 0);
        EXPECT_EQ(size.totalBytes, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
        EXPECT_EQ(size.totalFreeBytes, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
        EXPECT_THROW(os::statDisk(Path("/pv/missing")), std::filesystem::filesystem_error);

        EXPECT_FALSE(os::isVolumeMountReadOnly(Path("/pv")));
        ASSERT_EQ(::mount(nullptr, "/pv", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
        EXPECT_TRUE(os::isVolumeMountReadOnly(Path("/pv")));
        try {
            os::isVolumeMountReadOnly(Path("/pv/missing"));
            ADD_FAILURE() << "no error for a missing path";
        } catch (const orvik::exception::FileNotExist& e) {
            EXPECT_NE(std::string(e.what()).find("failed to statvfs [/pv/missing][No such file or directory]"),
                      std::string::npos)
                << e.what();
        }
    });
}

TEST(FsUtilVolumeTest, UuidOfTheFileSystemOnABlockDevice)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TempDir dir;
    const std::string image = dir / "volume.img";
    const std::string uuid = "5e1f0c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    runChecked({"truncate", "-s", "8M", image});
    runChecked({"mkfs.ext4", "-q", "-F", "-U", uuid, image});
    palisor::testing::runInPrivateMounts({"/pv"}, [&] {
        // -o loop detaches the loop device once the namespace, and with it the mount, is gone.
        if (runCommand({"mount", "-o", "loop", image, "/pv"}).status != 0) {
            GTEST_SKIP() << "no loop devices here";
        }
        EXPECT_EQ(os::getVolumeUuid(Path("/pv")), uuid);
    });
    palisor::testing::runInPrivateMounts({"/pv"}, [] {
        const std::string message = messageOf([] { os::getVolumeUuid(Path("/pv")); });
        EXPECT_NE(message.find("failed to blkid_devno_to_devname"), std::string::npos) << "a tmpfs has no device";
        EXPECT_THROW(os::getVolumeUuid(Path("/pv/missing")), orvik::exception::FileNotExist);
    });
}

} // namespace
