#include "trees_below.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace palisor::testing {

namespace {

bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The real paths of `trees` (a link to a clone under /tmp leads below /tmp too), less those inside another of them,
// which come back with it.
std::vector<std::filesystem::path> outermost(const std::vector<std::string>& trees, std::string& error)
{
    std::vector<std::filesystem::path> real;
    for (const std::string& tree : trees) {
        std::error_code failed;
        real.push_back(std::filesystem::canonical(tree, failed));
        if (failed) {
            error = "resolve " + tree + ": " + failed.message();
            return {};
        }
    }
    std::vector<std::filesystem::path> kept;
    for (const std::filesystem::path& tree : real) {
        const bool inside = std::any_of(real.begin(), real.end(), [&tree](const std::filesystem::path& other) {
            return other != tree && isWithin(tree, other);
        });
        if (!inside && std::find(kept.begin(), kept.end(), tree) == kept.end()) {
            kept.push_back(tree);
        }
    }
    return kept;
}

} // namespace

std::vector<std::string> projectTrees()
{
    return {PALISOR_SOURCE_ROOT, PALISOR_BUILD_ROOT};
}

TreesBelow::TreesBelow(const std::string& path, const std::vector<std::string>& trees)
{
    const std::filesystem::path covered(path);
    for (const std::filesystem::path& tree : outermost(trees, _error)) {
        if (!isWithin(tree, covered)) {
            continue;
        }
        Tree held{tree, ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), {}};
        if (held.fd < 0) {
            _error = failure("open " + tree.string());
            return;
        }
        _trees.push_back(held);
        for (std::filesystem::path folder = tree.parent_path(); folder != covered && isWithin(folder, covered);
             folder = folder.parent_path()) {
            Folder above{folder, {}};
            if (::stat(folder.c_str(), &above.st) != 0) {
                _error = failure("stat " + folder.string());
                return;
            }
            _trees.back().above.insert(_trees.back().above.begin(), above);
        }
    }
}

TreesBelow::~TreesBelow()
{
    for (const Tree& tree : _trees) {
        ::close(tree.fd);
    }
}

std::string TreesBelow::bindBack() const
{
    if (!_error.empty()) {
        return _error;
    }
    for (const Tree& tree : _trees) {
        for (const Folder& folder : tree.above) {
            const char* at = folder.path.c_str();
            if (::mkdir(at, 0700) == 0) {
                if (::chown(at, folder.st.st_uid, folder.st.st_gid) != 0 ||
                    ::chmod(at, folder.st.st_mode & 07777) != 0) {
                    return failure("make " + folder.path);
                }
            } else if (errno != EEXIST) {
                return failure("make " + folder.path);
            }
        }
        if (::mkdir(tree.path.c_str(), 0700) != 0 && errno != EEXIST) {
            return failure("make " + tree.path);
        }
        const std::string source = "/proc/self/fd/" + std::to_string(tree.fd);
        if (::mount(source.c_str(), tree.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return failure("bind " + tree.path + " back");
        }
    }
    return {};
}

} // namespace palisor::testing
