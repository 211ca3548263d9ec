// Folders that stay reachable at their paths when something is mounted over a folder above them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace palisor::testing {

// The checkout's source tree and its build tree, which the tests run and read from.
std::vector<std::string> projectTrees();

// Takes hold of each of `trees` that lies below `path` before a mount covers `path`; bindBack then puts each at its
// path again on top of that mount, below folders made as the covered ones were (mode and owner), so that a clone
// under /tmp keeps its programs, their libraries and its golden files where the tests find them.
class TreesBelow {
public:
    TreesBelow(const std::string& path, const std::vector<std::string>& trees);
    TreesBelow(const TreesBelow&) = delete;
    TreesBelow& operator=(const TreesBelow&) = delete;
    ~TreesBelow();

    // Empty, or what failed.
    std::string bindBack() const;

private:
    struct Folder {
        std::string path;
        struct stat st;
    };
    struct Tree {
        std::string path;
        int fd;
        // From the one nearest `path` down to the tree's own parent.
        std::vector<Folder> above;
    };

    std::vector<Tree> _trees;
    std::string _error;
};

} // namespace palisor::testing
