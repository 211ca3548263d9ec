#include "palisor/testing/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace palisor::testing {

TempDir::TempDir(const std::string& parent)
{
    std::string pattern = parent + "/palisor_test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    _path = pattern;
}

TempDir::~TempDir()
{
    // A process of the code under test may still be deleting a tree inside: an entry it removes first fails the walk
    // with ENOENT, and the walk is taken up again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(_path, error);
        if (!error || !std::filesystem::exists(_path, error)) {
            return;
        }
    }
}

} // namespace palisor::testing
