// What a directory tree would hold after a power cut.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

// What a directory tree would hold after a power cut: each file as it was at its last
// fsync/fdatasync, each directory with the names its last directory fsync made durable, and what
// was not synced since the image was taken as it was then. A file never synced is empty.
namespace palisor::testing {

class DurableImage {
public:
    // Takes everything under `root` (an existing directory) as durable: the caller flushed it.
    explicit DurableImage(std::string root);

    // A file or directory is about to be synced through `fd`: what it holds now becomes durable.
    // Descriptors of things outside the root are ignored.
    void synced(int fd);
    // The file system is about to be flushed: all of the tree becomes durable.
    void flushedAll();
    // Writes the durable tree into `out`, an empty directory; files with more than one name keep
    // them as hard links.
    void materialize(const std::string& out) const;

private:
    // An inode by device, number and birth time: a number the file system hands out again after a
    // removal is another file.
    using Key = std::tuple<dev_t, ino_t, int64_t, uint32_t>;
    struct Node {
        mode_t mode = 0;
        // A file's content or a symbolic link's target.
        std::string data;
        std::map<std::string, Key> entries;
    };

    // The live node at `fd`, with its entries for a directory; nodes first seen there are added
    // as never synced.
    Node capture(int fd, Key& key);
    void captureTree(int dirFd);
    bool inside(int fd) const;
    void writeNode(const Key& key, const std::string& path, std::map<Key, std::string>& written) const;

    const std::string _root;
    Key _rootKey{};
    std::map<Key, Node> _nodes;
};

// Replaces everything under `root` with the tree under `image`, which is left empty.
void replaceTree(const std::string& root, const std::string& image);

} // namespace palisor::testing
