#include "export/zip-creator.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "orvik/logger.h"
#include "perenna-client/archive_entry_data.h"

namespace {

constexpr mode_t kFilePermissions = 0644;

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

const char* writerError(archive* writer)
{
    const int code = archive_errno(writer);
    return std::strerror(code != 0 ? code : errno);
}

// One source: false when the archive failed.
bool writeSource(archive* writer, const ArchiveSource& source)
{
    const std::string& path = source.first;
    struct stat status {};
    // Never through a link: a link under a collected tree must not pull its target into the archive.
    if (::lstat(path.c_str(), &status) != 0) {
        ORVIK_LOG_ERROR("stat failed %s (%s).", path.c_str(), std::strerror(errno));
        return true;
    }
    agentbackuputils::UniqueFd content;
    if (S_ISREG(status.st_mode)) {
        content = agentbackuputils::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!content) {
            ORVIK_LOG_ERROR("Open %s failed (%s).", path.c_str(), std::strerror(errno));
            status.st_size = 0;
        } else if (::fstat(content.get(), &status) != 0) {
            // What is stored is what was opened, not what the path named a moment before.
            ORVIK_LOG_ERROR("stat failed %s (%s).", path.c_str(), std::strerror(errno));
            return true;
        }
    }
    const EntryPtr entry(archive_entry_new(), &archive_entry_free);
    if (!entry) {
        ORVIK_LOG_ERROR("archive_entry_new failed (%s).", std::strerror(errno));
        return false;
    }
    archive_entry_set_pathname(entry.get(), source.second.c_str());
    archive_entry_copy_stat(entry.get(), &status);
    const bool regular = S_ISREG(status.st_mode);
    if (regular) {
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), kFilePermissions);
        archive_entry_set_size(entry.get(), status.st_size);
    } else {
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_size(entry.get(), 0);
    }
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        ORVIK_LOG_ERROR("archive_write_header failed (%s).", writerError(writer));
        return false;
    }
    if (regular && content && !Helper::copyArchiveEntryData(writer, content.get(), path, status.st_size)) {
        ORVIK_LOG_ERROR("archive_write_data failed (%s).", writerError(writer));
        return false;
    }
    return true;
}

} // namespace

int writeZipArchive(FILE* file, const std::vector<ArchiveSource>& sources)
{
    archive* writer = archive_write_new();
    if (writer == nullptr) {
        ORVIK_LOG_ERROR("archive_write_new failed (%s).", std::strerror(errno));
        return -1;
    }
    if (archive_write_add_filter_none(writer) != ARCHIVE_OK) {
        ORVIK_LOG_ERROR("archive_write_add_filter_none failed (%s).", writerError(writer));
    }
    int result = 0;
    if (archive_write_set_format_zip(writer) != ARCHIVE_OK) {
        ORVIK_LOG_ERROR("archive_write_set_format_zip failed (%s).", writerError(writer));
        result = -1;
    } else if (archive_write_open_FILE(writer, file) != ARCHIVE_OK) {
        ORVIK_LOG_ERROR("archive_write_open_FILE failed (%s).", writerError(writer));
        result = -1;
    } else {
        for (const ArchiveSource& source : sources) {
            if (!writeSource(writer, source)) {
                result = -1;
                break;
            }
        }
        // The central directory is written here: an archive without it is no archive.
        if (archive_write_close(writer) != ARCHIVE_OK && result == 0) {
            ORVIK_LOG_ERROR("archive_write_close failed (%s).", writerError(writer));
            result = -1;
        }
    }
    archive_write_free(writer);
    return result;
}
