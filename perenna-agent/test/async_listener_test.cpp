#include "worker/async_listener.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace {

// Every path this process asked chmod for: a mode set by path after bind would follow a link planted there.
orvik::threads::Mutex chmodMutex;
std::vector<std::string> chmodPaths ORVIK_GUARDED_BY(chmodMutex);

} // namespace

extern "C" int chmod(const char* path, mode_t mode)
{
    {
        const orvik::threads::MutexLock lock(chmodMutex);
        chmodPaths.emplace_back(path);
    }
    using Chmod = int (*)(const char*, mode_t);
    static const auto real = reinterpret_cast<Chmod>(::dlsym(RTLD_NEXT, "chmod"));
    return real(path, mode);
}

namespace {

TEST(AsyncListener, TheSocketGetsItsModeFromTheDescriptorBeforeBind)
{
    const palisor::testing::TempDir dir;
    const std::string path = dir / "control.sock";
    palisor::testing::writeFile(path, "");
    const auto io = std::make_shared<boost::asio::io_context>();
    {
        const orvik::threads::MutexLock lock(chmodMutex);
        chmodPaths.clear();
    }
    const DedupAgent::Worker::AsyncListener listener(path, io);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFSOCK | 0600);
    const orvik::threads::MutexLock lock(chmodMutex);
    EXPECT_EQ(chmodPaths, std::vector<std::string>());
}

} // namespace
