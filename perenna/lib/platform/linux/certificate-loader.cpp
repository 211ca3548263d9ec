#include "platform/linux/certificate-loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kComponent = "default_component";
const char* const kSystemDirs[] = {"/etc/ssl/certs/", "/usr/lib/ssl/certs/", "/usr/share/ssl/", "/usr/local/ssl/"};
// Certificate files are small; anything larger is not one and is not read into memory whole.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// Root owns it, and neither its group nor others may write it.
bool isRootOnly(const struct stat& status)
{
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What the path leads to, links followed, and every directory above that are root-only.
bool isTrustedTarget(const std::string& path)
{
    const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return false;
    }
    for (std::string current = real.get();;) {
        struct stat status {};
        if (::stat(current.c_str(), &status) != 0 || !isRootOnly(status)) {
            return false;
        }
        if (current == "/") {
            return true;
        }
        const size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

void logUntrusted(const std::string& path)
{
    PERENNA_LOG_WARNING(kComponent, "Skipping untrusted path '%s': not owned by root or writable by group or others\n",
                        path.c_str());
}

} // namespace

// The new bundle under a temporary name beside the old one; removed unless committed.
class CertificateLoader::Bundle {
public:
    explicit Bundle(const std::string& path) : _file(path) { _fd = _file.getFileDescripter(); }

    bool append(const std::string& bytes)
    {
        try {
            orvik::os::writeAdv(_fd, bytes.data(), bytes.size());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void commit(const std::string& path)
    {
        if (::fchmod(_fd, 0644) != 0) {
            throw std::system_error(errno, std::generic_category(), "bundle");
        }
        orvik::os::fsyncAdv(_fd, _file.getPath());
        _file.rename(orvik::Path(path));
        orvik::os::syncDirectoryOf(orvik::Path(path));
    }

private:
    orvik::ScopedTempFile _file;
    int _fd = -1;
};

CertificateLoader::CertificateLoader(const std::string& bundlePath) : _bundlePath(bundlePath) {}

void CertificateLoader::addAdditionalFile(const std::string& path)
{
    _additionalFiles.push_back(path);
}

void CertificateLoader::setError(const char* what, int error)
{
    std::snprintf(_error.data(), _error.size(), "%s: %s", what, std::strerror(error));
}

int CertificateLoader::load()
{
    std::unique_ptr<Bundle> bundle;
    try {
        bundle = std::make_unique<Bundle>(_bundlePath);
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open certificate path '%s'", _bundlePath.c_str());
        return -1;
    }
    for (const char* dir : kSystemDirs) {
        if (appendCertificateDirectory(dir, *bundle, true) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to append certificate from dir '%s': %s", dir, _error.data());
            return -1;
        }
    }
    for (const std::string& file : _additionalFiles) {
        if (appendCertificateFile(file, *bundle) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to append additional file '%s': %s", file.c_str(), _error.data());
            return -1;
        }
    }
    try {
        bundle->commit(_bundlePath);
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to replace certificate path '%s'", _bundlePath.c_str());
        return -1;
    }
    return 0;
}

int CertificateLoader::appendCertificateDirectory(const std::string& dir, Bundle& bundle, bool topLevel)
{
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0) {
        return 0;
    }
    if (topLevel && !isTrustedTarget(dir)) {
        logUntrusted(dir);
        return 0;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
    if (!stream) {
        setError("opendir", errno);
        PERENNA_LOG_ERROR(kComponent, "Failed to open dir '%s'", dir.c_str());
        return -1;
    }
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat linkStatus {};
        struct stat targetStatus {};
        if (::lstat(path.c_str(), &linkStatus) != 0 || ::stat(path.c_str(), &targetStatus) != 0) {
            PERENNA_LOG_INFO(kComponent, "Failed to stat path '%s', skipping\n", path.c_str());
            continue;
        }
        // A link counts only when where it leads is closed to everyone but root; an entry of this directory when
        // it is.
        if (S_ISLNK(linkStatus.st_mode) ? !isTrustedTarget(path) : !isRootOnly(linkStatus)) {
            logUntrusted(path);
            continue;
        }
        int result = 0;
        if (S_ISDIR(targetStatus.st_mode)) {
            // A linked directory can lead back up the tree, and key stores keep private keys.
            if (S_ISLNK(linkStatus.st_mode)) {
                PERENNA_LOG_INFO(kComponent, "Skipping linked directory '%s'\n", path.c_str());
                continue;
            }
            if (name == "private") {
                PERENNA_LOG_INFO(kComponent, "Skipping private key directory '%s'\n", path.c_str());
                continue;
            }
            result = appendCertificateDirectory(path, bundle, false);
        } else if (S_ISREG(targetStatus.st_mode)) {
            result = appendCertificateFile(path, bundle);
        } else {
            PERENNA_LOG_INFO(kComponent, "Skipping non-regular file '%s'\n", path.c_str());
            continue;
        }
        if (result != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to handle path '%s': %s", path.c_str(), _error.data());
            return -1;
        }
    }
    return 0;
}

int CertificateLoader::appendCertificateFile(const std::string& path, Bundle& bundle)
{
    // Non-blocking, so that a FIFO swapped in after the walk's stat cannot hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > kMaxFileSize) {
        setError("open", fd < 0 ? errno : EINVAL);
        if (fd >= 0) {
            ::close(fd);
        }
        PERENNA_LOG_ERROR(kComponent, "Failed to read certificate '%s'", path.c_str());
        return -1;
    }
    std::string bytes;
    char block[1024];
    int readError = 0;
    for (;;) {
        const ssize_t count = ::read(fd, block, sizeof(block));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            readError = errno;
            break;
        }
        if (count == 0) {
            break;
        }
        if (bytes.size() + static_cast<size_t>(count) > kMaxFileSize) {
            readError = EFBIG;
            break;
        }
        bytes.append(block, static_cast<size_t>(count));
    }
    ::close(fd);
    if (readError != 0) {
        // Half a certificate would corrupt the bundle; the old one stays in place.
        setError("read", readError);
        PERENNA_LOG_ERROR(kComponent, "Failed to read certificate '%s'", path.c_str());
        return -1;
    }
    if (bytes.find("PRIVATE KEY") != std::string::npos) {
        PERENNA_LOG_INFO(kComponent, "Skipping private key file '%s'\n", path.c_str());
        return 0;
    }
    // Certificate text holds no NUL byte, and OpenSSL stops reading the bundle at a line that starts with one: a
    // binary store (Java's, say) would drop every certificate after it, the shipped root among them.
    if (bytes.find('\0') != std::string::npos) {
        PERENNA_LOG_INFO(kComponent, "Skipping binary file '%s'\n", path.c_str());
        return 0;
    }
    bytes.push_back('\n');
    if (!bundle.append(bytes)) {
        setError("write", errno);
        PERENNA_LOG_ERROR(kComponent, "Failed to append certificate from '%s'", path.c_str());
        return -1;
    }
    return 0;
}
