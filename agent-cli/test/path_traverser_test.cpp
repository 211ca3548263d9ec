/*
 * Checks the traverser against real directory trees built in a temporary directory. Paths come
 * back relative to the root, which is itself the empty string and comes first, with a directory
 * ahead of what lies below it. Because readdir promises no fixed order, the tests list the same
 * directory themselves and derive the expected result from that listing.
 */
#include "export/path_traverser.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

using palisor::testing::TempDir;
using palisor::testing::writeFile;
using Strings = std::vector<std::string>;

namespace {

int walk(const std::string& root, Strings& paths)
{
    // The traverser gets the address of the caller's list, so both setters come before traverse(),
    // which fills it.
    PathTraverser traverser;
    traverser.setRoot(root);
    traverser.setResultList(&paths);
    return traverser.traverse();
}

} // namespace

TEST(PathTraverser, Trees)
{
    const TempDir dir;
    ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "tree/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "tree/a/b").c_str(), 0755), 0);
    writeFile(dir / "tree/a/b/c", "c");
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    writeFile(dir / "file", "f");
    ASSERT_EQ(::symlink((dir / "tree").c_str(), (dir / "link").c_str()), 0);
    // This link points back at its own ancestor, so a walk that followed it would enter the same
    // tree again.
    ASSERT_EQ(::symlink((dir / "tree").c_str(), (dir / "tree/a/up").c_str()), 0);

    // A file, an empty directory and a link to a directory each yield just the root entry; a
    // missing root returns -1 and leaves the list empty.
    const struct {
        const char* root;
        int result;
        Strings paths;
    } cases[] = {
        {"file", 0, {""}},
        {"empty", 0, {""}},
        {"link", 0, {""}},
        {"missing", -1, {}},
    };
    for (const auto& entry : cases) {
        Strings paths;
        EXPECT_EQ(walk(dir / entry.root, paths), entry.result) << entry.root;
        EXPECT_EQ(paths, entry.paths) << entry.root;
    }
    Strings paths;
    ASSERT_EQ(walk(dir / "tree", paths), 0);
    std::vector<std::string> expected = {"", "/a"};
    // Siblings in listing order; the link is a plain path, never walked into.
    Strings below;
    DIR* a = ::opendir((dir / "tree/a").c_str());
    while (const dirent* entry = ::readdir(a)) {
        const std::string name = entry->d_name;
        if (name == "b") {
            // The walk goes depth first: c follows its directory at once, before the next sibling
            // of b.
            below.insert(below.end(), {"/a/b", "/a/b/c"});
        } else if (name == "up") {
            below.push_back("/a/up");
        }
    }
    ::closedir(a);
    expected.insert(expected.end(), below.begin(), below.end());
    EXPECT_EQ(paths, expected);

    PathTraverser unset;
    unset.setRoot(dir / "tree");
    EXPECT_EQ(unset.traverse(), -1) << "no list to fill";
}

// A directory that cannot be listed ends the reading of its parent; the walk goes on above it.
TEST(PathTraverser, UnlistableDirectory)
{
    const TempDir dir;
    // chmod sets the exact mode whatever the umask is, so that the unprivileged user below can
    // reach the tree.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    // Mode 0 stops an ordinary user from listing x but not root, hence the walk under
    // runAsUnprivileged.
    ASSERT_EQ(::mkdir((dir / "a/x").c_str(), 0), 0);
    writeFile(dir / "a/y", "y");
    writeFile(dir / "b", "b");
    ASSERT_EQ(::chmod((dir / "b").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "a/y").c_str(), 0644), 0);
    palisor::testing::runAsUnprivileged([&] {
        Strings paths;
        EXPECT_EQ(walk(dir.path(), paths), 0);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a"), 1);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/b"), 1);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a/x"), 0);
        // What /a listed before x stays; what came after it is not read.
        Strings order;
        DIR* a = ::opendir((dir / "a").c_str());
        while (const dirent* entry = ::readdir(a)) {
            order.push_back(entry->d_name);
        }
        ::closedir(a);
        const bool yFirst = std::find(order.begin(), order.end(), "y") < std::find(order.begin(), order.end(), "x");
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a/y"), yFirst ? 1 : 0);
    });
}
