#include "zelmdedup-agent/restore/restorer.h"

#include <exception>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "zelmdedup-agent/grpc/restore_api.h"
#include "zelmdedup-agent/restore/access_vyre.h"
#include "zelmdedup-agent/restore/restore.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Restore {

namespace {

// Opens the file after the stream exists, so that the reader's auth carries the stream token.
VyreReaderPtr openOn(const StreamPtr& stream, const orvik::Path& path)
{
    lazy_initialize(stream, path);
    return std::make_unique<VyreFileReader>(stream->auth(), path);
}

void checkRange(const orvik::Path& path, uint64_t startOffset, uint64_t len, uint64_t fileSize)
{
    if (len > fileSize || startOffset > fileSize - len) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "file[%s], offset [%lu] (len [%lu]) exceed file size: [%lu]",
                    path.c_str(), startOffset, len, fileSize);
    }
}

} // namespace

class Restorer::impl {
public:
    impl(StreamPtr stream, const orvik::Path& path, std::optional<std::pair<uint64_t, uint64_t>> range, WriteCB writeCB,
         orvik::TimeoutCB timeoutCB, const ExtraOpt* popt)
        : _stream(std::move(stream)), _vyreFile(openOn(_stream, path)), _startOffset(range ? range->first : 0),
          _len(range ? range->second : _vyreFile->getFileSize()), _writeCB(std::move(writeCB)),
          _timeoutCB(std::move(timeoutCB)), _popt(popt)
    {}

    void restore()
    {
        const DecryptParams params = _stream->decryptParams();
        const orvik::AuthInfo auth = _stream->auth();
        std::unique_ptr<DedupEngine::DecryptKey> key = getTopLevelKey(auth, params);
        const ExtraOpt& opt = _popt != nullptr ? *_popt : _defaultOpt;
        const StreamPtr stream = _stream;
        const AllocReaderCB allocReader = [stream](int fd) -> VyreReaderPtr {
            return std::make_unique<VyreFileReader>(stream->auth(), fd);
        };
        privateRestore(auth, std::move(key), _vyreFile, _startOffset, _len, _writeCB, _timeoutCB, allocReader, opt);
    }

    StreamPtr _stream;
    VyreReaderPtr _vyreFile;
    const uint64_t _startOffset;
    const uint64_t _len;
    WriteCB _writeCB;
    orvik::TimeoutCB _timeoutCB;
    const ExtraOpt* _popt;
    const ExtraOpt _defaultOpt;
};

Restorer::Restorer(StreamPtr stream, const orvik::Path& path, WriteCB writeCB, orvik::TimeoutCB timeoutCB,
                   const ExtraOpt* popt)
    : _pImpl(
          std::make_unique<impl>(std::move(stream), path, std::nullopt, std::move(writeCB), std::move(timeoutCB), popt))
{}

Restorer::Restorer(StreamPtr stream, const orvik::Path& path, uint64_t startOffset, uint64_t len, WriteCB writeCB,
                   orvik::TimeoutCB timeoutCB, const ExtraOpt* popt)
    : _pImpl(std::make_unique<impl>(std::move(stream), path, std::make_pair(startOffset, len), std::move(writeCB),
                                    std::move(timeoutCB), popt))
{
    ORVIK_LOG_INFO("restorer for file path [%s]", path.c_str());
    checkRange(path, startOffset, len, _pImpl->_vyreFile->getFileSize());
}

Restorer::~Restorer() = default;

void Restorer::restore()
{
    _pImpl->restore();
}

RemoteFileFd Restorer::getFd() const
{
    return _pImpl->_vyreFile->getFd();
}

uint64_t Restorer::getFileSize()
{
    return _pImpl->_vyreFile->getFileSize();
}

uint64_t Restorer::getDataSize()
{
    return _pImpl->_vyreFile->getDataSize(_pImpl->_startOffset, _pImpl->_startOffset + _pImpl->_len);
}

uint64_t Restorer::getProgress()
{
    return _pImpl->_vyreFile->getProgress();
}

class FragmentRestorer::impl {
public:
    impl(StreamPtr stream, const orvik::Path& path)
        : _filePath(path), _stream(std::move(stream)), _vyreFile(openOn(_stream, path))
    {}

    const orvik::Path _filePath;
    StreamPtr _stream;
    VyreReaderPtr _vyreFile;
    const ExtraOpt _defaultOpt;
};

FragmentRestorer::FragmentRestorer(StreamPtr stream, const orvik::Path& path)
    : _pImpl(std::make_unique<impl>(std::move(stream), path))
{}

FragmentRestorer::~FragmentRestorer() = default;

orvik::BlockInfoList FragmentRestorer::restore(uint64_t startOffset, uint64_t len, WriteCB writeCB, orvik::TimeoutCB,
                                               const ExtraOpt* popt) const
{
    const DecryptParams params = _pImpl->_stream->decryptParams();
    const orvik::AuthInfo auth = _pImpl->_stream->auth();
    return fragmentRestore(auth, getTopLevelKey(auth, params), _pImpl->_vyreFile, startOffset, len, std::move(writeCB),
                           popt != nullptr ? *popt : _pImpl->_defaultOpt);
}

uint64_t FragmentRestorer::getDataSize(uint64_t startOffset, uint64_t len) const
{
    checkRange(_pImpl->_filePath, startOffset, len, _pImpl->_vyreFile->getFileSize());
    return _pImpl->_vyreFile->getDataSize(startOffset, startOffset + len);
}

RemoteFileFd FragmentRestorer::getFd() const
{
    return _pImpl->_vyreFile->getFd();
}

uint64_t FragmentRestorer::getFileSize()
{
    return _pImpl->_vyreFile->getFileSize();
}

uint64_t FragmentRestorer::getProgress()
{
    return _pImpl->_vyreFile->getProgress();
}

class BlockReader::impl {
public:
    impl(const orvik::AuthInfo& auth, const orvik::Path& path, uint32_t maxBlockPerRead)
        : _auth(auth), _maxBlockPerRead(maxBlockPerRead), _agent(std::make_unique<Grpc::RestoreApi>(_auth, nullptr))
    {
        std::tie(_remoteFd, _fileSize) = _agent->open(path);
    }
    ~impl()
    {
        try {
            _agent->close(_remoteFd);
        } catch (const orvik::exception::Exception& e) {
            logException(e);
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("failed to close file[%s]", e.what());
        }
    }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    const orvik::AuthInfo _auth;
    const uint32_t _maxBlockPerRead;
    const std::unique_ptr<Grpc::RestoreApi> _agent;
    RemoteFileFd _remoteFd = 0;
    uint64_t _fileSize = 0;
};

BlockReader::BlockReader(StreamPtr stream, const orvik::Path& path, uint32_t maxBlockPerRead)
{
    lazy_initialize(stream, path);
    _pImpl = std::make_unique<impl>(stream->auth(), path, maxBlockPerRead);
}

BlockReader::BlockReader(const orvik::AuthInfo& auth, const orvik::Path& path, uint32_t maxBlockPerRead)
    : _pImpl(std::make_unique<impl>(auth, path, maxBlockPerRead))
{}

BlockReader::~BlockReader() = default;

std::pair<std::list<BlockReader::Info>, uint64_t> BlockReader::read(uint64_t beginOffset)
{
    const orvik::BlockInfoList blocks =
        _pImpl->_agent->getBlockLocations(_pImpl->_remoteFd, beginOffset, _pImpl->_fileSize, _pImpl->_maxBlockPerRead);
    if (blocks.empty()) {
        return {{}, std::numeric_limits<uint64_t>::max()};
    }
    std::list<Info> infos;
    for (const orvik::BlockInfo& block : blocks) {
        infos.push_back(Info{block.offset, block.chunkCount * orvik::BlockInfo::ChunkBytes, block.isZero});
    }
    return {std::move(infos), blocks.back().endOff()};
}

} // namespace DedupAgent::Restore
