/*
 * Serves one stored file over an agent connection: block locations, chunk data, sizes and progress
 * are all asked for by the descriptor kept in Impl. A reader built from a path opens the file, and
 * its destructor closes it. A reader built from a descriptor borrows it and leaves it open, so the
 * opening reader has to stay alive while attached ones are still reading.
 */
#include "zelmdedup-agent/restore/access_vyre.h"

#include <exception>

#include "orvik/authinfo.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"
#include "zelmdedup-agent/grpc/restore_api.h"

namespace DedupAgent {

class VyreFileReader::Impl {
public:
    Impl(const orvik::AuthInfo& auth, Grpc::RestoreApi::Connection connection)
        : _auth(auth), _agent(_auth, nullptr, connection)
    {}

    const orvik::AuthInfo _auth;
    const Grpc::RestoreApi _agent;
    RemoteFileFd _vyrefd = 0;
    // Filled from the reply to open; a reader attached to a descriptor keeps 0 here, and
    // getFileSize then returns 0.
    uint64_t _size = 0;
    // True only in the reader that opened the file, which makes it the one to close the
    // descriptor.
    bool _blOpen = false;
};

VyreFileReader::VyreFileReader(const orvik::AuthInfo& auth, const orvik::Path& path)
    : _pImpl(std::make_unique<Impl>(auth, Grpc::RestoreApi::Connection::Shared))
{
    const auto [fd, size] = _pImpl->_agent.open(path);
    _pImpl->_vyrefd = fd;
    _pImpl->_size = size;
    _pImpl->_blOpen = true;
}

// A reader attached to an open file is one of several reading it at once: each has a connection of its own.
VyreFileReader::VyreFileReader(const orvik::AuthInfo& auth, RemoteFileFd fd)
    : _pImpl(std::make_unique<Impl>(auth, Grpc::RestoreApi::Connection::Own))
{
    _pImpl->_vyrefd = fd;
}

VyreFileReader::~VyreFileReader()
{
    if (!_pImpl->_blOpen) {
        return;
    }
    // A destructor is noexcept by default, so an exception escaping from close would end the
    // process; it is logged instead.
    try {
        _pImpl->_agent.close(_pImpl->_vyrefd);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("agent close error [%s]", e.what());
    }
}

orvik::BlockInfoList VyreFileReader::getBlocks(uint64_t offset, uint64_t endOffset, uint32_t maxRecordCount)
{
    return _pImpl->_agent.getBlockLocations(_pImpl->_vyrefd, offset, endOffset, maxRecordCount);
}

BackupReader::StoredChunks VyreFileReader::getData(uint64_t offset, uint64_t endOffset)
{
    return BackupReader::parseReadStr(_pImpl->_agent.read(_pImpl->_vyrefd, offset, endOffset));
}

uint64_t VyreFileReader::getFileSize() const
{
    return _pImpl->_size;
}

RemoteFileFd VyreFileReader::getFd() const
{
    return _pImpl->_vyrefd;
}

uint64_t VyreFileReader::getDataSize(uint64_t offset, uint64_t endOffset)
{
    return _pImpl->_agent.getDataSize(_pImpl->_vyrefd, offset, endOffset).first;
}

uint64_t VyreFileReader::getProgress()
{
    return _pImpl->_agent.getProgress(_pImpl->_vyrefd);
}

} // namespace DedupAgent
