#include "io_helper/cloud_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "remote/thread_local_cloud_transfer_pool.h"

namespace DedupEngine {

namespace {

constexpr mode_t CacheDirMode = 0700;
constexpr const char* VersionMark = "@v";

// Creates each missing directory of `dir` with mode 0700; a component that is a symbolic link or
// no directory is refused.
void makePrivateDirs(const orvik::Path& dir)
{
    orvik::Path current = dir.rootPath();
    for (const orvik::Path& component : dir.relative(dir.rootPath()).split()) {
        current.join(component);
        if (::mkdir(current.c_str(), CacheDirMode) == 0) {
            if (::chmod(current.c_str(), CacheDirMode) != 0) {
                ORVIK_THROW_ERRNO("failed to chmod[%s]", current.c_str());
            }
            continue;
        }
        if (errno != EEXIST) {
            ORVIK_THROW_ERRNO("failed to create directory[%s]", current.c_str());
        }
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ORVIK_THROW(orvik::exception::NoPerm, "refuse non-directory[%s]", current.c_str());
        }
    }
}

// Downloaded repository data stays readable by this process only.
void checkPrivateDir(const orvik::Path& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", dir.c_str());
    }
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!S_ISDIR(st.st_mode) || !trustedOwner || (st.st_mode & 077) != 0) {
        ORVIK_THROW(orvik::exception::NoPerm, "refuse cache directory[%s], owner[%u], mode[%o]", dir.c_str(),
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    }
}

orvik::Path preparedBase(const orvik::Path& base)
{
    makePrivateDirs(base);
    checkPrivateDir(base);
    return base;
}

std::optional<std::pair<dev_t, ino_t>> identityOf(const orvik::Path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return std::make_pair(st.st_dev, st.st_ino);
}

orvik::ScopedFd openReadOnly(const orvik::Path& path)
{
    return orvik::ScopedFd(path, O_RDONLY | O_NOFOLLOW);
}

} // namespace

CloudDownloader::FileStatusMonitor::FileStatusMonitor(IoHelper::Mode mode) : _mode(mode) {}

CloudDownloader::FileStatusMonitor::~FileStatusMonitor()
{
    try {
        wait();
    } catch (...) {
    }
    if (_mode == IoHelper::Mode::Persistent || !_path || !_identity || identityOf(*_path) != _identity) {
        return;
    }
    if (::unlink(_path->c_str()) != 0 && errno != ENOENT) {
        ORVIK_LOG_ERROR("unlink file fail errno[%d] path[%s]", errno, _path->c_str());
    }
}

void CloudDownloader::FileStatusMonitor::wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _path || _exception; });
    if (_exception) {
        ORVIK_THROW(orvik::exception::NetworkError, "download fail: %s", _exception->what());
    }
}

void CloudDownloader::FileStatusMonitor::notify(const orvik::Path& path)
{
    {
        const std::lock_guard<std::mutex> guard(_mutex);
        _identity = identityOf(path);
        _path = path;
    }
    _cv.notify_all();
}

void CloudDownloader::FileStatusMonitor::notify(const orvik::exception::Exception& e)
{
    {
        const std::lock_guard<std::mutex> guard(_mutex);
        _exception = e;
    }
    _cv.notify_all();
}

CloudDownloader::CloudDownloader(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context,
                                 const orvik::Path& localBase, size_t metaCacheSize, uint64_t pathCacheSize,
                                 IoHelper::Mode mode)
    : _auth(auth), _context(context), _localCacheBase(preparedBase(localBase)), _mode(mode), _lru({}, pathCacheSize),
      _seqIdCache(auth, context, metaCacheSize)
{}

CloudDownloader::~CloudDownloader()
{
    try {
        ThreadLocalCloudTransferPool::RemoveAgent(_auth, _context);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~CloudDownloader");
    }
}

orvik::ScopedFd CloudDownloader::prepare(const orvik::Path& relative, const orvik::Path& rremote)
{
    const auto meta = _seqIdCache.lookup(rremote);
    return _prepare(relative, meta, 0, meta.getSize().value_or(0));
}

orvik::ScopedFd CloudDownloader::syncedPrepare(const orvik::Path& relative, const orvik::Path& rremote)
{
    const auto meta = _seqIdCache.sync(rremote);
    return _prepare(relative, meta, 0, meta.getSize().value_or(0));
}

orvik::ScopedFd CloudDownloader::rangePrepare(const orvik::Path& relative, const orvik::Path& rremote, uint64_t offset,
                                              uint64_t length)
{
    return _prepare(relative, _seqIdCache.lookup(rremote), offset, length);
}

orvik::ScopedFd CloudDownloader::_prepare(const orvik::Path& relative,
                                          const CloudLatestSequenceIdCache::ParsedFileInfo& meta, uint64_t offset,
                                          uint64_t length)
{
    // A file without sequence id is told apart by its entity tag, or by its size and time.
    std::string version;
    if (meta.sequenceId) {
        version = std::to_string(*meta.sequenceId);
    } else if (meta.getETag()) {
        version = *meta.getETag();
    } else {
        version = std::to_string(meta.getSize().value_or(0)) + "-" + std::to_string(meta.getMtime().value_or(0));
    }
    orvik::Path path = orvik::Path(_localCacheBase).join(relative);
    path.concat(VersionMark + version);
    return _openFd(path, meta.getRpath(), offset, length);
}

orvik::ScopedFd CloudDownloader::_openFd(const orvik::Path& path, const orvik::Path& remote, uint64_t offset,
                                         uint64_t length)
{
    auto found = _onDemandOpen(path);
    if (found && std::holds_alternative<orvik::ScopedFd>(*found)) {
        return std::move(std::get<orvik::ScopedFd>(*found));
    }
    // The monitor is held until the copy is open, so it cannot be deleted in between.
    const PFileStatusMonitor monitor =
        found ? std::get<PFileStatusMonitor>(*found) : _openLru(path, remote, offset, length);
    monitor->wait();
    return openReadOnly(path);
}

std::optional<std::variant<orvik::ScopedFd, CloudDownloader::PFileStatusMonitor>>
CloudDownloader::_onDemandOpen(const orvik::Path& path)
{
    if (_mode != IoHelper::Mode::OnDemand) {
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> guard(_mutex);
    if (PFileStatusMonitor* cached = _lru.get(path)) {
        return *cached;
    }
    try {
        return openReadOnly(path);
    } catch (const orvik::exception::FileNotExist&) {
        return std::nullopt;
    }
}

CloudDownloader::PFileStatusMonitor CloudDownloader::_openLru(const orvik::Path& path, const orvik::Path& remote,
                                                              uint64_t offset, uint64_t length)
{
    PFileStatusMonitor monitor;
    {
        const std::lock_guard<std::mutex> guard(_mutex);
        if (PFileStatusMonitor* cached = _lru.get(path)) {
            return *cached;
        }
        const auto downloading = _downloading.find(path);
        if (downloading != _downloading.end()) {
            _lru.set(path, PFileStatusMonitor(downloading->second), length);
            return downloading->second;
        }
        monitor = std::make_shared<FileStatusMonitor>(_mode);
        _downloading.emplace(path, monitor);
        _lru.set(path, PFileStatusMonitor(monitor), length);
    }
    try {
        _download(path, remote, offset, length);
        monitor->notify(path);
    } catch (...) {
        try {
            throw;
        } catch (const orvik::exception::Exception& e) {
            monitor->notify(e);
        } catch (...) {
            monitor->notify(orvik::exception::Exception("unknown error"));
        }
        // Nothing a later open could take for the copy stays behind.
        ::unlink(path.c_str());
        const std::lock_guard<std::mutex> guard(_mutex);
        _downloading.erase(path);
        _lru.clear(path);
        return monitor;
    }
    const std::lock_guard<std::mutex> guard(_mutex);
    _downloading.erase(path);
    return monitor;
}

void CloudDownloader::_download(const orvik::Path& path, const orvik::Path& remote, uint64_t offset, uint64_t length)
{
    makePrivateDirs(path.dirname());
    const Remote::PCloudTransfer transfer = ThreadLocalCloudTransferPool::GetAgent(_auth, _context);
    if (offset == 0 && length == 0) {
        // An empty file has no byte range to ask for.
        transfer->recvFile(remote, path);
    } else {
        transfer->recvFileRange(remote, path, offset, length);
    }
    ORVIK_LOG_DEBUG("recv file[%s] to [%s] offset[%lu] length[%lu]", remote.c_str(), path.c_str(),
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(length));
}

void CloudDownloader::remove(const orvik::Path& relative)
{
    const orvik::Path plain = orvik::Path(_localCacheBase).join(relative);
    const std::string versioned = plain.str() + VersionMark;
    const std::lock_guard<std::mutex> guard(_mutex);
    std::vector<orvik::Path> copies;
    for (const auto& [key, monitor, usage] : _lru) {
        if (key == plain || key.str().starts_with(versioned)) {
            copies.push_back(key);
        }
    }
    for (const orvik::Path& key : copies) {
        _lru.clear(key);
    }
}

void CloudDownloader::removePrefix(const orvik::Path& prefix)
{
    remove(prefix);
    const std::lock_guard<std::mutex> guard(_mutex);
    _lru.clearMatchPrefix(orvik::Path(_localCacheBase).join(prefix));
}

void CloudDownloader::clear()
{
    const std::lock_guard<std::mutex> guard(_mutex);
    _lru.clear();
    _seqIdCache.clear();
}

} // namespace DedupEngine
