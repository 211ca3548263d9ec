#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedTempFolder;

constexpr size_t UniqueSuffixLength = 6;

mode_t permissions(const Path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path.str();
    return st.st_mode & 07777;
}

void fillWithContent(const Path& folder)
{
    ASSERT_EQ(::mkdir(Path(folder).join("sub").c_str(), 0755), 0);
    orvik::writeFile(Path(folder).join("sub/file"), "x");
    orvik::writeFile(Path(folder).join("top"), "y");
}

TEST(ScopedTempFolderTest, DefaultFolderIsPrivateEvenUnderAnyUmask)
{
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           // Under this umask the new directory would have no permission at all.
                                           ::umask(0777);
                                           const ScopedTempFolder folder;
                                           const Path path = folder.getPath();
                                           EXPECT_EQ(path.dirname(), Path("/tmp"));
                                           EXPECT_TRUE(path.basename().str().starts_with("scoped_temp_folder."));
                                           EXPECT_EQ(path.basename().str().size(),
                                                     std::string("scoped_temp_folder.").size() + UniqueSuffixLength);
                                           EXPECT_EQ(permissions(path), 0700u);
                                       });
}

TEST(ScopedTempFolderTest, NameTemplateFollowsThePathGiven)
{
    const palisor::testing::TempDir dir;
    const ScopedTempFolder sibling(Path(dir / "work"));
    const std::string name = sibling.getPath().basename().str();
    EXPECT_EQ(sibling.getPath().dirname(), Path(dir.path()));
    EXPECT_TRUE(name.starts_with("work.")) << name;
    EXPECT_EQ(name.size(), std::string("work.").size() + UniqueSuffixLength);

    const ScopedTempFolder templated(Path(dir / "scratch-XXXXXX"));
    EXPECT_TRUE(templated.getPath().basename().str().starts_with("scratch-"));
    EXPECT_EQ(templated.getPath().basename().str().size(), std::string("scratch-").size() + UniqueSuffixLength);

    EXPECT_THROW(ScopedTempFolder(Path(dir / "missing/work")), orvik::exception::FileNotExist);
}

TEST(ScopedTempFolderTest, FolderAndContentAreRemovedAtScopeExit)
{
    Path removed;
    {
        const ScopedTempFolder folder;
        removed = folder.getPath();
        fillWithContent(removed);
    }
    EXPECT_FALSE(removed.exists());
}

TEST(ScopedTempFolderTest, PreservedFolderStays)
{
    Path kept;
    {
        ScopedTempFolder folder;
        fillWithContent(folder.getPath());
        kept = folder.preserve();
        EXPECT_TRUE(folder.getPath().empty());
        EXPECT_THROW(folder.preserve(), orvik::exception::InvalidArgument);
        EXPECT_THROW(folder.rename(Path(kept.str() + ".moved")), orvik::exception::InvalidArgument);
    }
    EXPECT_TRUE(Path(kept).join("sub/file").exists());
    orvik::rmdir_recursively(kept);
}

TEST(ScopedTempFolderTest, RenameMovesTheFolderOrKeepsOwningIt)
{
    const palisor::testing::TempDir dir;
    const Path target(dir / "final");
    {
        ScopedTempFolder folder(Path(dir / "stage"));
        fillWithContent(folder.getPath());
        EXPECT_THROW(folder.rename(folder.getPath()), orvik::exception::InvalidArgument);
        folder.rename(target);
        EXPECT_TRUE(folder.getPath().empty());
        try {
            folder.rename(Path(dir / "again"));
            ADD_FAILURE() << "a second rename was accepted";
        } catch (const orvik::exception::InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("invalid temp folder"), std::string::npos);
        }
    }
    EXPECT_TRUE(Path(target).join("sub/file").exists());

    Path staged;
    {
        ScopedTempFolder folder(Path(dir / "stage"));
        staged = folder.getPath();
        EXPECT_ANY_THROW(folder.rename(target));
        EXPECT_EQ(folder.getPath(), staged);
    }
    EXPECT_FALSE(staged.exists());
    EXPECT_TRUE(Path(target).join("top").exists());
}

TEST(ScopedTempFolderTest, FailedRemovalKeepsOwnershipAndNeverEscapesTheDestructor)
{
    palisor::testing::runAsUnprivileged([] {
        Path path;
        {
            ScopedTempFolder folder;
            path = folder.getPath();
            fillWithContent(path);
            // Nothing can be removed from a directory its owner may not write.
            ASSERT_EQ(::chmod(Path(path).join("sub").c_str(), 0500), 0);
            EXPECT_THROW(folder.unlink(), std::filesystem::filesystem_error);
            EXPECT_EQ(folder.getPath(), path);
        }
        EXPECT_TRUE(path.exists());
        ASSERT_EQ(::chmod(Path(path).join("sub").c_str(), 0700), 0);
        orvik::rmdir_recursively(path);
    });
}

TEST(ScopedTempFolderTest, DataVolumeFolderCreatesTheTemporaryDirectoryFirst)
{
    palisor::testing::runInPrivateMounts({"/pv"}, [] {
        ASSERT_FALSE(Path("/pv/tmp").exists());
        Path path;
        {
            const ScopedTempFolder folder = ScopedTempFolder::createDataVolumeScopedTempFolder(Path("rebuild"));
            path = folder.getPath();
            EXPECT_EQ(path.dirname(), Path("/pv/tmp"));
            EXPECT_TRUE(path.basename().str().starts_with("rebuild."));
            EXPECT_EQ(permissions(path), 0700u);
        }
        EXPECT_FALSE(path.exists());
        EXPECT_TRUE(Path("/pv/tmp").exists());
    });
}

} // namespace
