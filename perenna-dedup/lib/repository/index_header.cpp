/*
 * Keeps the fixed-length header of index files as one byte buffer, with integers stored big-endian
 * at set offsets. A header is either created from magic and version, or loaded from a file or
 * memory and validated before use. Changes go into the buffer and mark it modified, and the
 * checksum is brought up to date when the bytes are next asked for. Which versions are accepted
 * depends on what the caller means to do with the file.
 */
#include "zelmdedup-engine/repository/index_header.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

// Example: if the code's minor for the file's major is 2, a file with minor 3 can be read but not
// controlled, erased or written. A file with minor 1 passes all but Write, which needs exactly 2.
// A newer major fails for every action.
void IndexVersion::check(const VersionPair& fileVersion, OpenAction action, const orvik::Path& path) const
{
    const auto [fileMajor, fileMinor] = fileVersion;
    const bool newerMajor = fileMajor > _codeMajor();
    // Looked up by the file's major, so a file of an older major is measured against the minor
    // known for that major.
    const uint16_t codeMinor = _codeMinor(fileMajor);
    switch (action) {
    case OpenAction::Read:
        if (newerMajor) {
            ORVIK_THROW(engine_error::NotSupportNewerVersion, "Version not support for action read[%s]", path.c_str());
        }
        break;
    case OpenAction::Control:
    case OpenAction::Erase:
        if (newerMajor || fileMinor > codeMinor) {
            ORVIK_THROW(engine_error::NotSupportNewerVersion, "Version not support for control/erase[%s]",
                        path.c_str());
        }
        break;
    case OpenAction::Write:
        if (newerMajor || fileMinor > codeMinor) {
            ORVIK_THROW(engine_error::NotSupportNewerVersion, "Version not support for write[%s]", path.c_str());
        }
        if (fileMinor < codeMinor) {
            ORVIK_THROW(engine_error::NotSupportOlderVersion, "Version not support for write[%s]", path.c_str());
        }
        break;
    }
}

// Starts as modified, so the first output() computes the checksum.
IndexHeader::IndexHeader(const MagicType& magic, uint16_t major, uint16_t minor) : _blModified(true)
{
    std::memcpy(_buf.data(), magic.data(), HeaderMagicLength);
    storeBigEndian(_buf.data() + OFF_MAJOR, major);
    storeBigEndian(_buf.data() + OFF_MINOR, minor);
}

IndexHeader::IndexHeader(const orvik::ScopedIo& io, const MagicType& magic, const IndexVersion& version,
                         OpenAction action)
{
    // Reads from the current position of `io`, so the caller must have it at the start of the
    // header.
    const size_t count = io.read(_buf.data(), LENGTH);
    if (count != LENGTH) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read index header[%s], buf_size[%zd], ret[%zd]",
                    io.getPath().c_str(), static_cast<ssize_t>(LENGTH), static_cast<ssize_t>(count));
    }
    _validate(magic, version, action, io.getPath());
}

IndexHeader::IndexHeader(const char* buf, const orvik::Path& logPath, const MagicType& magic,
                         const IndexVersion& version, OpenAction action)
{
    if (buf == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid empty buffer");
    }
    // Copies LENGTH bytes unconditionally; the caller must supply at least that many.
    std::memcpy(_buf.data(), buf, LENGTH);
    _validate(magic, version, action, logPath);
}

const char* IndexHeader::output()
{
    if (_blModified) {
        storeBigEndian(_buf.data() + OFF_HEADER_CRC, _computeCrc());
        _blModified = false;
    }
    // Points into this object, so it must not be used after the header is gone, and later changes
    // show through it.
    return _buf.data();
}

void IndexHeader::set(size_t offset, const void* data, size_t length)
{
    // The offset is compared with WritableEnd first, so the subtraction cannot wrap around;
    // comparing by subtraction also avoids overflow in offset + length.
    if (offset < OFF_AVAILABLE || offset > WritableEnd || length > WritableEnd - offset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset out of range[%zu]", offset);
    }
    std::memcpy(_buf.data() + offset, data, length);
    _blModified = true;
}

const char* IndexHeader::get(size_t offset) const
{
    // Only the start is checked, and offset 0 is refused; the caller must keep its read within
    // LENGTH.
    if (offset < 1 || offset >= LENGTH) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset out of range[%zu]", offset);
    }
    return _buf.data() + offset;
}

VersionPair IndexHeader::getVer() const
{
    return {_getField<uint16_t>(OFF_MAJOR), _getField<uint16_t>(OFF_MINOR)};
}

void IndexHeader::setMinor(uint16_t minor)
{
    const uint16_t current = getVer().second;
    // The minor can only go up: from 2, setting 3 works, while 2 or 1 throws.
    if (minor <= current) {
        ORVIK_THROW(engine_error::DedupException, "Invalid minor to set[%u][%u]", static_cast<unsigned>(minor),
                    static_cast<unsigned>(current));
    }
    storeBigEndian(_buf.data() + OFF_MINOR, minor);
    _blModified = true;
}

uint32_t IndexHeader::_computeCrc() const
{
    // Covers the bytes in front of the checksum field, so the stored value does not enter its own
    // computation.
    return orvik::crc32(0, _buf.data(), OFF_HEADER_CRC);
}

void IndexHeader::_validate(const MagicType& magic, const IndexVersion& version, OpenAction action,
                            const orvik::Path& path) const
{
    // Magic comes first, to tell a foreign file from a damaged one, and the version is judged
    // last, once the checksum has confirmed its bytes.
    if (std::memcmp(_buf.data(), magic.data(), HeaderMagicLength) != 0) {
        Json::Value params(Json::objectValue);
        params[CorruptDetail] = ErrMagic;
        // The throw macro takes no error parameters, hence the prefix written out here.
        throw orvik::exception::DataCorrupt(params, "[%u]%s:%d Invalid header magic[%s]",
                                            static_cast<unsigned>(::getpid()), __FILE__, __LINE__, path.c_str());
    }
    if (_getField<uint32_t>(OFF_HEADER_CRC) != _computeCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid header crc[%s]", path.c_str());
    }
    version.check(getVer(), action, path);
}

} // namespace DedupEngine
