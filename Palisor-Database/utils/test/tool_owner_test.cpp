/*
 * Checks how toolOwnerForRoot decides under which account root may run a tool, given who controls
 * the path to it. Each case builds a small home directory, changes owners, modes or links in it,
 * and compares the part and uid found with the expected ones. One test covers paths that yield an
 * owner or root, the other covers paths that are refused with an error.
 */
#include "tool-owner.h"

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/expect_error.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace ex = agentbackuputils::exception;
using palisor::testing::kUnprivilegedId;
using palisor::testing::TempDir;

// A home "home/bin/rman" under a root-only scratch directory.
struct ScratchHome {
    ScratchHome()
    {
        std::filesystem::create_directories(bin());
        palisor::testing::writeFile(tool(), "#!/bin/sh\n");
        ::chmod(tool().c_str(), 0755);
    }

    std::string home() const { return dir / "home"; }
    std::string bin() const { return home() + "/bin"; }
    std::string tool() const { return bin() + "/rman"; }

    TempDir dir;
};

class ToolOwnerTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, where lchown to another account would
    // fail without root.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to give parts of a path to another account";
        }
    }
};

// Uses the same wording as seen, so the two can be compared as strings and a failure shows both
// path and uid.
std::string outsider(const std::string& part)
{
    return part + " of uid " + std::to_string(kUnprivilegedId);
}

// No owner in the result means that root controls the whole path, which is written as "root".
std::string seen(const std::string& tool)
{
    const std::optional<KSTUtils::ToolOwner> owner = KSTUtils::toolOwnerForRoot(tool);
    return owner ? owner->part + " of uid " + std::to_string(owner->uid) : "root";
}

TEST_F(ToolOwnerTest, TheOwnerIsTheAccountOfTheFirstPartRootDoesNotControl)
{
    // lchown changes a link itself and not its target, which the case with another account's link
    // depends on.
    const auto give = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kUnprivilegedId, 0), 0); };
    const auto asRoot = [](const ScratchHome&) { return std::string("root"); };
    // Shape and expectation are functions because the paths exist only once the case has its own
    // scratch home.
    const struct {
        const char* layout;
        std::function<void(const ScratchHome&)> shape;
        std::function<std::string(const ScratchHome&)> expected;
    } cases[] = {
        {"root owns everything", [](const ScratchHome&) {}, asRoot},
        {"another account owns the tool", [&](const ScratchHome& h) { give(h.tool()); },
         [](const ScratchHome& h) { return outsider(h.tool()); }},
        {"another account owns the home", [&](const ScratchHome& h) { give(h.home()); },
         [](const ScratchHome& h) { return outsider(h.home()); }},
        {"a root tool in a sticky shared bin", [](const ScratchHome& h) { ::chmod(h.bin().c_str(), 01777); }, asRoot},
        {"another account's tool in a sticky shared bin",
         [&](const ScratchHome& h) {
             ::chmod(h.bin().c_str(), 01777);
             // The sticky bit stops other accounts from replacing root's file in a shared folder,
             // so the row above still gives root. Here the tool itself belongs to the other
             // account.
             give(h.tool());
         },
         [](const ScratchHome& h) { return outsider(h.tool()); }},
        {"a link to a tool in another account's folder",
         [&](const ScratchHome& h) {
             std::filesystem::create_directories(h.dir / "theirs");
             std::filesystem::rename(h.tool(), h.dir / "theirs/rman");
             // A relative target is resolved from the folder holding the link, so from home/bin it
             // leads up two levels to theirs/rman.
             std::filesystem::create_symlink("../../theirs/rman", h.tool());
             // The tool still belongs to root, but the folder's owner could swap it, so the folder
             // is the part reported.
             give(h.dir / "theirs");
         },
         [](const ScratchHome& h) { return outsider(h.dir / "theirs"); }},
        {"another account's link in a sticky shared bin to a root tool",
         [&](const ScratchHome& h) {
             std::filesystem::rename(h.tool(), h.dir / "rman");
             std::filesystem::create_symlink(h.dir / "rman", h.tool());
             ::chmod(h.bin().c_str(), 01777);
             // Only the link changes hands, while its target stays with root.
             give(h.tool());
         },
         [](const ScratchHome& h) { return outsider(h.tool()); }},
        {"root's links to a root tool, through a linked folder",
         [](const ScratchHome& h) {
             std::filesystem::rename(h.tool(), h.dir / "rman");
             std::filesystem::create_symlink(h.dir / "rman", h.tool());
             std::filesystem::create_directory_symlink(h.home(), h.dir / "linked");
         },
         asRoot},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.layout);
        // A new home for each case keeps changed owners and links out of the next one.
        const ScratchHome home;
        testCase.shape(home);
        EXPECT_EQ(seen(home.tool()), testCase.expected(home));
        // symlink_status looks at the link itself. Only the last case creates "linked", and there
        // the path through it must give the same answer.
        if (std::filesystem::exists(std::filesystem::symlink_status(home.dir / "linked"))) {
            EXPECT_EQ(seen(home.dir / "linked/bin/rman"), testCase.expected(home));
        }
    }
}

TEST_F(ToolOwnerTest, PartsRootOwnsButOthersCanChangeAndMissingToolsAreRefused)
{
    const ScratchHome h;
    // These modes cover writing by everyone, by the group alone, and by the group on the tool
    // itself. None has the sticky bit, and root owns each part.
    for (const auto& [part, mode] : {std::pair{h.bin(), 0777}, std::pair{h.bin(), 0770}, std::pair{h.tool(), 0775}}) {
        SCOPED_TRACE(part);
        ASSERT_EQ(::chmod(part.c_str(), static_cast<mode_t>(mode)), 0);
        EXPECT_EQ(palisor::testing::messageOf<ex::InternalError>([&] { KSTUtils::toolOwnerForRoot(h.tool()); }),
                  "refusing to run [" + h.tool() + "] as root: [" + part + "] is writable by group or others");
        // The mode is restored so that the next round has a single writable part to report.
        ASSERT_EQ(::chmod(part.c_str(), 0755), 0);
    }
    EXPECT_EQ(palisor::testing::messageOf<ex::FileNotExist>([&] { KSTUtils::toolOwnerForRoot(h.bin() + "/srvctl"); }),
              "binary not exist [" + h.bin() + "/srvctl]");
    EXPECT_EQ(palisor::testing::messageOf<ex::InternalError>([&] { KSTUtils::toolOwnerForRoot(h.bin()); }),
              "[" + h.bin() + "] is not a regular file");
    EXPECT_THROW(KSTUtils::toolOwnerForRoot("bin/rman"), ex::InvalidArgument);
    // The link points to itself, so following it has to end in an error and not run forever.
    std::filesystem::create_symlink("loop", h.bin() + "/loop");
    EXPECT_THROW(KSTUtils::toolOwnerForRoot(h.bin() + "/loop"), ex::InternalError);
}

} // namespace
