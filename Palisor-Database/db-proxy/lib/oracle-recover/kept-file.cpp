#include "kept-file.h"

#include <kst-utils/file-utils.h>
#include <kst-utils/platform/linux/utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

namespace oraclerecover {
namespace {

std::string copyPath(const std::string& directory)
{
    return directory + "/kept";
}

} // namespace

KeptFile::KeptFile(std::string path) : _path(std::move(path))
{
    char directory[] = "/tmp/KRN_kept.XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        throw agentbackuputils::exception::InternalError("create dir failed: %s", std::strerror(errno));
    }
    _directory = directory;
    struct stat st {};
    _existed = ::lstat(_path.c_str(), &st) == 0;
    if (_existed) {
        try {
            KSTUtils::copy_file_with_preserve(_path, copyPath(_directory));
        } catch (...) {
            std::filesystem::remove_all(_directory);
            throw;
        }
    }
}

KeptFile::~KeptFile()
{
    std::error_code ignored;
    std::filesystem::remove_all(_directory, ignored);
}

void KeptFile::putBack() const
{
    if (_existed) {
        KSTUtils::copy_file_with_preserve(copyPath(_directory), _path);
    } else {
        KSTUtils::deleteFile(_path);
    }
    AB_LOG_INFO("default_component", "put back file: %s", _path.c_str());
}

} // namespace oraclerecover
