#include "process/privileged_subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::process::PrivilegedSubProcess;

const std::vector<std::string> kCommand{"/bin/true", "--flag"};

void writeScript(const std::string& path)
{
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << std::strerror(errno);
}

TEST(PrivilegedSubProcessTest, RootRunsTheCommandAsItIs)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EQ(PrivilegedSubProcess(kCommand).getCommandLine(), kCommand);
    EXPECT_EQ(PrivilegedSubProcess::_AssembleArg(kCommand), kCommand);
    EXPECT_TRUE(PrivilegedSubProcess::_AssembleArg({}).empty());
}

TEST(PrivilegedSubProcessTest, UnprivilegedUserGetsTheFixedSudoNeverOneFromPath)
{
    const palisor::testing::TempDir fakeDir;
    ASSERT_EQ(::chmod(fakeDir.path().c_str(), 0755), 0); // a PATH search would find it
    writeScript(fakeDir / "sudo");
    palisor::testing::runAsUnprivileged([&] {
        const std::string path = fakeDir.path() + ":" + ::getenv("PATH");
        ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);

        EXPECT_TRUE(PrivilegedSubProcess::_AssembleArg({}).empty());
        const std::optional<orvik::Path> sudo = PrivilegedSubProcess::_FindSudoPath();
        if (!sudo) {
            GTEST_SKIP() << "sudo is not installed";
        }
        EXPECT_TRUE(sudo->str() == "/usr/bin/sudo" || sudo->str() == "/bin/sudo") << sudo->str();
        std::vector<std::string> expected{sudo->str()};
        expected.insert(expected.end(), kCommand.begin(), kCommand.end());
        EXPECT_EQ(PrivilegedSubProcess(kCommand).getCommandLine(), expected);
    });
}

struct SudoCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool isDirectory;
    bool trusted;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SudoCase& c, std::ostream* os)
{
    *os << c.name;
}

class SudoLookupTest : public ::testing::TestWithParam<SudoCase> {};

// A tmpfs over /usr/bin (and so over /bin) lets each case lay out its own sudo.
TEST_P(SudoLookupTest, OnlyARootOwnedFileNobodyElseMayWriteIsTrusted)
{
    const SudoCase c = GetParam();
    palisor::testing::runInPrivateMounts({"/usr/bin"}, [&] {
        const std::string sudo = "/usr/bin/sudo";
        if (c.isDirectory) {
            ASSERT_EQ(::mkdir(sudo.c_str(), c.mode), 0) << std::strerror(errno);
        } else {
            writeScript(sudo);
        }
        ASSERT_EQ(::chown(sudo.c_str(), c.owner, 0), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(sudo.c_str(), c.mode), 0) << std::strerror(errno);

        const std::optional<orvik::Path> found = PrivilegedSubProcess::_FindSudoPath();
        if (c.trusted) {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->str(), sudo);
        } else {
            EXPECT_FALSE(found.has_value()) << found->str();
        }
        ASSERT_EQ(::remove(sudo.c_str()), 0);
        EXPECT_FALSE(PrivilegedSubProcess::_FindSudoPath().has_value());
    });
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SudoLookupTest,
    ::testing::Values(SudoCase{"RootSetuidBinary", 0, 04755, false, true},
                      SudoCase{"RootReadOnly", 0, 0555, false, true}, SudoCase{"GroupWritable", 0, 0775, false, false},
                      SudoCase{"OthersWritable", 0, 0757, false, false},
                      SudoCase{"OwnedByAnotherUser", palisor::testing::kUnprivilegedId, 0755, false, false},
                      SudoCase{"Directory", 0, 0755, true, false}),
    [](const ::testing::TestParamInfo<SudoCase>& info) { return std::string(info.param.name); });

} // namespace
