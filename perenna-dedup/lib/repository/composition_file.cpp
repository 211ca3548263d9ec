/*
 * Presents one composition, identified by stream and session, as a single run of bytes although it
 * is stored in sub-files of COMP_SUB_FILE_SIZE bytes. One sub-file is open at a time: _subID names
 * it, _pFd holds it, and its file position is the current place. Reading, writing, seeking,
 * shrinking and hole punching switch sub-files through _open. With a source path set, a local
 * sub-file missing under the object's own path is taken from the source, in place for reading and
 * as a copy for writing. Remote compositions can only be read.
 */
#include "zelmdedup-engine/repository/composition_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_seq_id_file.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

// Compositions hold backed-up file maps: owner only.
constexpr mode_t CompositionFileMode = 0600;

bool isWriting(int openFlag)
{
    return (openFlag & (O_WRONLY | O_RDWR)) != 0;
}
bool isCreating(int openFlag)
{
    return (openFlag & O_CREAT) != 0;
}

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

} // namespace

CompositionFile::CompositionFile(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID, int openFlag,
                                 uint64_t offset, const orvik::Path& srcComPath)
    : _comPath(comPath), _streamID(streamID), _sessID(sessID), _blReadOnly(openFlag == 0), _ioHelper(localIoHelper()),
      _srcComPath(srcComPath)
{
    // Only the sub-file is chosen here; the position inside it is set by setCurOffset. A flag of
    // 0, which is O_RDONLY, makes the object read-only.
    _open(compSubFileOf(offset, isCreating(openFlag)), openFlag);
}

CompositionFile::CompositionFile(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID,
                                 std::shared_ptr<IoHelper> ioHelper)
    : _comPath(comPath), _streamID(streamID), _sessID(sessID), _blReadOnly(true), _ioHelper(std::move(ioHelper))
{
    _open(0, 0);
}

// Opens the same sub-file again with a handle of its own, so moving one object does not move the
// other. The set of modified sub-files and the shrink mark are not taken over. Write access needs
// a local composition.
CompositionFile::CompositionFile(const CompositionFile& comFile, int openFlag)
    : _comPath(comFile._comPath), _streamID(comFile._streamID), _sessID(comFile._sessID), _blReadOnly(openFlag == 0),
      _ioHelper(comFile._ioHelper), _srcComPath(comFile._srcComPath)
{
    if (!_blReadOnly && _ioHelper->getAuthType() != orvik::AuthInfo::Local) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "open remote file without readonly flag[%s][%u][%lu]",
                    _comPath.c_str(), unsigned{_streamID}, static_cast<unsigned long>(_sessID));
    }
    _open(comFile._subID, openFlag);
}

CompositionFile::~CompositionFile() = default;

// Makes subID the current sub-file. If it is already open the call changes nothing, not even the
// position, so callers that need a certain place must seek afterwards.
void CompositionFile::_open(uint64_t subID, int openFlag)
{
    if (subID == _subID && _pFd) {
        return;
    }
    // _openLocalFile builds its fallback paths from _subID, so it has to be set before the open
    // below.
    _subID = subID;
    if (_blReadOnly && openFlag != 0) {
        ORVIK_THROW(engine_error::DedupException, "Bug: wrong open flage[%d] in readonly mode", openFlag);
    }
    const bool blCreate = !_blReadOnly && isCreating(openFlag);
    if (!_blReadOnly) {
        if (!isWriting(openFlag)) {
            ORVIK_THROW(engine_error::DedupException, "Bug: wrong open flage[%d] in write mode", openFlag);
        }
        // O_EXCL is demanded with O_CREAT so that creating a sub-file fails if one already exists
        // at that path.
        if (isCreating(openFlag) && (openFlag & O_EXCL) == 0) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid usage");
        }
        // A sub-file present in the source must not be created again unless a shrink on this
        // object cut it off. With _shrinkEndID at 3, sub-file 3 may be created although the source
        // still has one, while sub-file 4 may not. UINT64_MAX means nothing was shrunk.
        const bool cutByThisObject = _shrinkEndID != UINT64_MAX && _shrinkEndID >= subID;
        if (blCreate && !_srcComPath.empty() && !cutByThisObject &&
            get_comp_path(_srcComPath, _streamID, _sessID, subID, false).exists()) {
            ORVIK_THROW(engine_error::DedupException, "create duplicate composition file[%s][%u][%lu][%lu]",
                        _srcComPath.c_str(), unsigned{_streamID}, static_cast<unsigned long>(_sessID),
                        static_cast<unsigned long>(subID));
        }
        // This precedes the replacement of _pFd, so a sub-file being left is still open when
        // conditionalFsync runs.
        _modID.insert(subID);
        conditionalFsync();
    }
    const orvik::Path path = get_comp_path(_comPath, _streamID, _sessID, subID, blCreate);
    switch (_ioHelper->getAuthType()) {
    case orvik::AuthInfo::None:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid dest type");
    case orvik::AuthInfo::Local:
        _pFd = _openLocalFile(path, openFlag);
        break;
    default:
        _pFd =
            _ioHelper->getLatestSequenceIdScopedIoReader(path, orvik::Grpc::DataChannel::RequestFileType::Composition);
        break;
    }
}

// Tries the object's own path first and turns to the source only when the file does not exist;
// other open errors go straight to the caller.
std::unique_ptr<orvik::ScopedIo> CompositionFile::_openLocalFile(const orvik::Path& compFilePath, int openFlag)
{
    const int flags = openFlag | O_NOATIME | O_CLOEXEC;
    try {
        if (_blReadOnly) {
            return std::make_unique<orvik::ScopedSeqIdFile>(compFilePath, flags);
        }
        return std::make_unique<orvik::ScopedFd>(compFilePath, flags, CompositionFileMode);
    } catch (const orvik::exception::FileNotExist&) {
        if (_srcComPath.empty()) {
            throw;
        }
    }
    const orvik::ScopedSeqIdFile committed(get_comp_path(_srcComPath, _streamID, _sessID, _subID, false),
                                           O_RDONLY | O_CLOEXEC);
    if (_blReadOnly) {
        return std::make_unique<orvik::ScopedFd>(committed.getPath(), flags, CompositionFileMode);
    }
    // Copy on first write: the committed sub-file stays as it was, and changes go to the copy
    // under _comPath.
    const orvik::Path own = get_comp_path(_comPath, _streamID, _sessID, _subID, true);
    safeCopy(committed.getPath(), own);
    return std::make_unique<orvik::ScopedFd>(own, flags, CompositionFileMode);
}

void CompositionFile::_openCheck() const
{
    if (!_pFd) {
        ORVIK_THROW(engine_error::DedupException, "Bug: no opened fd");
    }
}

const orvik::Path& CompositionFile::getPath() const
{
    _openCheck();
    return _pFd->getPath();
}

// The result counts from the start of the whole composition: position 100 in sub-file 2 gives 2 *
// COMP_SUB_FILE_SIZE + 100.
uint64_t CompositionFile::getCurOffset() const
{
    _openCheck();
    return _subID * COMP_SUB_FILE_SIZE + _pFd->lseek(0, SEEK_CUR);
}

// An offset on a border can mean the end of one sub-file or the start of the next. Take 2 *
// COMP_SUB_FILE_SIZE with compSubFileOf answering 1: if sub-file 2 is open, the position becomes
// its start; otherwise sub-file 1 is used and the position becomes COMP_SUB_FILE_SIZE, from where
// read and write go on to sub-file 2 by themselves.
void CompositionFile::setCurOffset(uint64_t offset, int openFlag)
{
    _openCheck();
    const uint64_t sub = compSubFileOf(offset, isCreating(openFlag));
    const uint64_t pos = offset - sub * COMP_SUB_FILE_SIZE;
    if (offset / COMP_SUB_FILE_SIZE != _subID) {
        _open(sub, openFlag);
    } else if (sub != _subID) {
        // Already in the next sub-file: its start, not the end of the preceding one.
        _pFd->lseek(0, SEEK_SET);
        return;
    }
    // Writing behind the end would leave a gap of zero bytes, so a writer that is not creating
    // must stay within the file.
    if (!isCreating(openFlag) && isWriting(openFlag) && _pFd->getSize() < pos) {
        ORVIK_THROW(engine_error::DedupException, "try to seek beyond file size[%s][%lu]", _pFd->getPath().c_str(),
                    static_cast<unsigned long>(pos));
    }
    _pFd->lseek(static_cast<int64_t>(pos), SEEK_SET);
}

void CompositionFile::read(char* stBuf, size_t cbBuf)
{
    _openCheck();
    if (stBuf == nullptr || cbBuf == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid buffer[%p][%zu]", static_cast<void*>(stBuf), cbBuf);
    }
    while (cbBuf > 0) {
        const uint64_t pos = _pFd->lseek(0, SEEK_CUR);
        if (pos > COMP_SUB_FILE_SIZE) {
            ORVIK_THROW(engine_error::DedupException, "Invalid file size[%lu][%s]", static_cast<unsigned long>(pos),
                        _pFd->getPath().c_str());
        }
        const size_t count = static_cast<size_t>(std::min<uint64_t>(cbBuf, COMP_SUB_FILE_SIZE - pos));
        if (count > 0) {
            // securePread gets an explicit position, so a read that meets a content change can be
            // repeated for the same bytes. The file position moves only after success.
            for (;;) {
                try {
                    _pFd->securePread(stBuf, count, pos);
                    break;
                } catch (const orvik::exception::FileContentChange&) {
                }
            }
            _pFd->lseek(static_cast<int64_t>(pos + count), SEEK_SET);
            stBuf += count;
            cbBuf -= count;
        }
        if (cbBuf == 0) {
            return;
        }
        if (pos + count != COMP_SUB_FILE_SIZE) {
            ORVIK_THROW(engine_error::DedupException, "try to read empty composition record[%s][%lu]",
                        _pFd->getPath().c_str(), static_cast<unsigned long>(pos + count));
        }
        // In write mode _open insists on a write flag; leaving out O_CREAT keeps a read from
        // creating the next sub-file.
        _open(_subID + 1, _blReadOnly ? 0 : O_RDWR);
        _pFd->lseek(0, SEEK_SET);
    }
}

void CompositionFile::write(const char* stBuf, size_t cbBuf, int openFlag)
{
    _openCheck();
    if (stBuf == nullptr || cbBuf == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid buffer[%p][%zu]", static_cast<const void*>(stBuf),
                    cbBuf);
    }
    while (cbBuf > 0) {
        uint64_t pos = _pFd->lseek(0, SEEK_CUR);
        // The next sub-file is opened only when there are bytes for it, so a write ending exactly
        // on the border leaves no empty one behind. Starting 10 bytes before the border, a 25-byte
        // write puts 10 bytes here and 15 at the start of the next sub-file. If that one is new,
        // openFlag must carry O_CREAT and O_EXCL.
        if (pos >= COMP_SUB_FILE_SIZE) {
            _open(_subID + 1, openFlag);
            _pFd->lseek(0, SEEK_SET);
            pos = 0;
        }
        const size_t count = static_cast<size_t>(std::min<uint64_t>(cbBuf, COMP_SUB_FILE_SIZE - pos));
        _pFd->write(stBuf, count);
        stBuf += count;
        cbBuf -= count;
    }
}

// Cuts the composition back from oriOff, its old end, to dstOff. If dstOff lies in sub-file 1 and
// oriOff in sub-file 3, sub-file 1 is truncated and 2 and 3 are unlinked under _comPath. Nothing
// is unlinked in the source.
void CompositionFile::shrink(uint64_t oriOff, uint64_t dstOff, int openFlag)
{
    if (oriOff < dstOff || isCreating(openFlag)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid shrink size[%lu][%lu][%d]",
                    static_cast<unsigned long>(oriOff), static_cast<unsigned long>(dstOff), openFlag);
    }
    const uint64_t keptID = compSubFileOf(dstOff, false);
    const uint64_t keep = dstOff - keptID * COMP_SUB_FILE_SIZE;
    _open(keptID, openFlag);
    // ftruncate would extend a shorter file with zeros instead of failing.
    if (_pFd->getSize() < keep) {
        ORVIK_THROW(engine_error::DedupException, "filesize smaller than shrink size[%lu][%s]",
                    static_cast<unsigned long>(dstOff), _pFd->getPath().c_str());
    }
    if (::ftruncate(_localFd().get(), static_cast<off_t>(keep)) != 0) {
        ORVIK_THROW_ERRNO("failed to ftruncate[%s][%lu]", _pFd->getPath().c_str(), static_cast<unsigned long>(keep));
    }
    // Kept for _open, which then lets the removed sub-files be created again.
    _shrinkEndID = compLastSubFileOf(oriOff);
    for (uint64_t id = keptID + 1; id <= _shrinkEndID; ++id) {
        const orvik::Path path = get_comp_path(_comPath, _streamID, _sessID, id, false);
        // A sub-file may exist only in the source, so its absence here is no error.
        if (orvik::os::unlink(path.c_str()) != 0 && errno != ENOENT) {
            ORVIK_THROW_ERRNO("failed to unlink[%s]", path.c_str());
        }
    }
    // ftruncate does not move the file position, which may now lie behind the new end.
    setCurOffset(dstOff, openFlag);
}

// Frees the range one sub-file at a time and keeps the file sizes. A range of 8192 bytes starting
// 4096 before the end of sub-file 0 becomes 4096 bytes there and 4096 at the start of sub-file 1.
// The object is left on the last sub-file touched, so set the offset again before reading or
// writing.
void CompositionFile::punchHole(uint64_t offset, uint64_t leng)
{
    const uint64_t end = offset + leng;
    uint64_t pos = offset;
    _open(offset / COMP_SUB_FILE_SIZE, O_RDWR);
    while (pos < end) {
        const uint64_t sub = pos / COMP_SUB_FILE_SIZE;
        _open(sub, O_RDWR);
        const uint64_t inSub = pos - sub * COMP_SUB_FILE_SIZE;
        const uint64_t count = std::min(end - pos, COMP_SUB_FILE_SIZE - inSub);
        if (::fallocate(_localFd().get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(inSub),
                        static_cast<off_t>(count)) != 0) {
            ORVIK_THROW_ERRNO("failed to punch hole[%s][%lu][%lu]", _pFd->getPath().c_str(),
                              static_cast<unsigned long>(inSub), static_cast<unsigned long>(count));
        }
        pos += count;
    }
}

// The header lives in sub-file 0, so callers move there first, as CompositionRead does with
// setCurOffset(0, 0).
const orvik::ScopedIo& CompositionFile::getHeaderFd() const
{
    if (!_pFd || _subID != 0) {
        ORVIK_THROW(engine_error::DedupException, "composition header is not opened");
    }
    return *_pFd;
}

// Finds the size by seeking to the end and back, leaving the position as it was. The end meant
// here is that of the current sub-file, not of the whole composition.
std::pair<uint64_t, uint64_t> CompositionFile::_getEOFOffset() const
{
    _openCheck();
    const uint64_t pos = _pFd->lseek(0, SEEK_CUR);
    const uint64_t size = _pFd->lseek(0, SEEK_END);
    _pFd->lseek(static_cast<int64_t>(pos), SEEK_SET);
    return {pos, size};
}

bool CompositionFile::isEOF() const
{
    const auto [pos, size] = _getEOFOffset();
    return pos == size;
}

void CompositionFile::checkEOF() const
{
    const auto [pos, size] = _getEOFOffset();
    if (pos != size) {
        ORVIK_THROW(engine_error::DedupException, "Current file offset[%lu], fileEnd[%lu] is not EOF. file[%s]",
                    static_cast<unsigned long>(pos), static_cast<unsigned long>(size), _pFd->getPath().c_str());
    }
}

const orvik::ScopedFd& CompositionFile::_localFd() const
{
    _openCheck();
    const auto* fd = dynamic_cast<const orvik::ScopedFd*>(_pFd.get());
    if (fd == nullptr || _ioHelper->getAuthType() != orvik::AuthInfo::Local) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid dest type");
    }
    return *fd;
}

} // namespace DedupEngine
