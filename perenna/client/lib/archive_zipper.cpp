#include "archive_zipper.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "orvik/os/fs_util.h"
#include "perenna-client/archive_entry_data.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/errors.h"

namespace {

constexpr const char* kLog = "default_component";
// Entries are executable for everybody, whatever the file's own mode.
constexpr mode_t kEntryMode = 0755;
// The archive carries logs and databases.
constexpr mode_t kArchiveMode = 0600;

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

[[noreturn]] void throwArchiveError(archive* writer, bool close)
{
    const int code = archive_errno(writer);
    const char* text = archive_error_string(writer);
    const std::string message = text != nullptr ? text : "unknown archive error";
    archive_clear_error(writer);
    if (close) {
        archive_write_close(writer);
    }
    archive_write_free(writer);
    if (code == ENOMEM) {
        throw Vyre::Agent::NoMemory(code, "%s", message.c_str());
    }
    throw Vyre::Agent::InternalError(code, "archive error %d: %s", code, message.c_str());
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::unique_ptr<Helper::Zipper> Helper::Zipper::create()
{
    return std::make_unique<ArchiveZipper>();
}

bool ArchiveZipper::packFile(archive* writer, const std::string& path)
{
    // Opened first and never through a link: what is packed is what was checked, not a file swapped in later.
    const agentbackuputils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            PERENNA_LOG_ERROR(kLog, "Failed to stat file: %s\n", path.c_str());
        } else {
            PERENNA_LOG_ERROR(kLog, "failed to open file %s\n", path.c_str());
        }
        return true;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        PERENNA_LOG_ERROR(kLog, "Failed to stat file: %s\n", path.c_str());
        return true;
    }
    if (!S_ISREG(status.st_mode)) {
        PERENNA_LOG_ERROR(kLog, "not a regular file, skipped: %s\n", path.c_str());
        return true;
    }
    const EntryPtr entry(archive_entry_new(), &archive_entry_free);
    if (!entry) {
        archive_set_error(writer, ENOMEM, "failed to create archive entry");
        return false;
    }
    archive_entry_set_pathname(entry.get(), baseName(path).c_str());
    archive_entry_set_size(entry.get(), status.st_size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), kEntryMode);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return false;
    }
    // A refused block is a failed archive, not one that lacks part of a file.
    return Helper::copyArchiveEntryData(writer, fd.get(), path, status.st_size);
}

int ArchiveZipper::zip(const std::string& outputPath, int format)
{
    archive* writer = archive_write_new();
    if (writer == nullptr) {
        throw Vyre::Agent::NoMemory("failed to create archive writer");
    }
    int selected = ARCHIVE_OK;
    if (format == kFormatTarGz) {
        selected = archive_write_add_filter_gzip(writer);
        if (selected == ARCHIVE_OK) {
            selected = archive_write_set_format_pax_restricted(writer);
        }
    } else if (format == kFormatZip) {
        selected = archive_write_set_format_zip(writer);
    }
    if (selected != ARCHIVE_OK) {
        throwArchiveError(writer, false);
    }
    const agentbackuputils::UniqueFd output(
        orvik::os::openOwnRegularFile(orvik::Path(outputPath), O_WRONLY | O_TRUNC, kArchiveMode));
    if (!output) {
        archive_set_error(writer, errno, "cannot create %s: %s", outputPath.c_str(), std::strerror(errno));
        throwArchiveError(writer, false);
    }
    if (archive_write_open_fd(writer, output.get()) != ARCHIVE_OK) {
        throwArchiveError(writer, false);
    }
    for (const std::string& path : _paths) {
        if (!packFile(writer, path)) {
            throwArchiveError(writer, true);
        }
    }
    // The last blocks are written here: a failure now is a failed archive, not a success.
    if (archive_write_close(writer) != ARCHIVE_OK) {
        throwArchiveError(writer, false);
    }
    return archive_write_free(writer);
}
