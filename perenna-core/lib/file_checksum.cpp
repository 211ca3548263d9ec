#include "file_checksum.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "orvik/dir_util.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "os/extended_attributes.h"

namespace orvik {

namespace {

void requireExistingFile(const Path& path)
{
    if (!path.exists()) {
        ORVIK_THROW(orvik::exception::FileNotExist,
                    "trying to open a FileChecksumManager of a non-existent file: path=%s", path.c_str());
    }
}

} // namespace

FileChecksumWriter::FileChecksumWriter(const Path& path) : _path(path)
{
    requireExistingFile(_path);
}

FileChecksumWriter::~FileChecksumWriter() = default;

void FileChecksumWriter::startSegment(uint64_t offset)
{
    if (_started) {
        ORVIK_THROW(orvik::exception::Exception, "start new segment without ending the current segment");
    }
    _md5Ctx = std::make_unique<ScopedMd5>();
    _startOffset = offset;
    _currentSegmentSize = 0;
    _started = true;
}

void FileChecksumWriter::update(const void* data, uint64_t size)
{
    if (!_started) {
        ORVIK_THROW(orvik::exception::Exception, "invalid workflow");
    }
    _md5Ctx->update(static_cast<const char*>(data), size);
    _currentSegmentSize += size;
}

void FileChecksumWriter::update(const std::vector<std::byte>& data)
{
    update(data.data(), data.size());
}

void FileChecksumWriter::endSegment()
{
    if (!_started) {
        ORVIK_THROW(orvik::exception::Exception, "end segment without starting one");
    }
    _started = false;
    const std::string digest = _md5Ctx->finalize();
    os::ExtendedAttributesManager(_path).setString(
        FileChecksumReader::_getAttributeName(_startOffset, _currentSegmentSize), digest);
}

void FileChecksumWriter::deleteSegment(uint64_t start, uint64_t size)
{
    os::ExtendedAttributesManager(_path).removeName(FileChecksumReader::_getAttributeName(start, size));
}

FileChecksumReader::FileChecksumReader(const Path& path) : _path(path)
{
    requireExistingFile(_path);
}

std::string FileChecksumReader::_getAttributeName(uint64_t startOffset, uint64_t size)
{
    return std::string(_prefix) + "_" + std::to_string(startOffset) + "_" + std::to_string(size);
}

std::vector<FileChecksumReader::Segment> FileChecksumReader::getSegments() const
{
    const os::ExtendedAttributesManager attributes(_path);
    const size_t prefixLength = std::strlen(_prefix);
    std::vector<Segment> segments;
    for (const std::string& name : attributes.listNames()) {
        if (!name.starts_with(_prefix)) {
            continue;
        }
        const std::string range = name.substr(std::min(name.size(), prefixLength + 1));
        const size_t separator = range.find('_');
        const std::string start = range.substr(0, separator);
        const std::string size = separator == std::string::npos ? std::string() : range.substr(separator + 1);
        const std::optional<uint64_t> startOffset = fmt::tryToUint64(start);
        const std::optional<uint64_t> length = fmt::tryToUint64(size);
        if (!startOffset || !length) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "invalid checksum attribute name[%s]: path=%s", name.c_str(),
                        _path.c_str());
        }
        segments.push_back(Segment{*startOffset, *length, attributes.getString(name).first});
    }
    return segments;
}

bool FileChecksumReader::verify() const
{
    std::vector<Segment> segments = getSegments();
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.startOffset < b.startOffset; });
    uint64_t coveredEnd = 0;
    bool hasGap = false;
    for (const Segment& segment : segments) {
        if (segment.startOffset > coveredEnd) {
            hasGap = true;
            break;
        }
        coveredEnd = std::max(coveredEnd, segment.startOffset + segment.size);
    }
    if (hasGap || coveredEnd != getFileSize(_path)) {
        ORVIK_THROW(orvik::exception::Exception, "Stored checksum does not cover the whole file: path=%s",
                    _path.c_str());
    }
    return std::all_of(segments.begin(), segments.end(), [this](const Segment& segment) {
        return _verifySegment(segment.startOffset, segment.size, segment.md5Sum);
    });
}

std::string FileChecksumReader::getCompleteMd5() const
{
    const uint64_t fileSize = getFileSize(_path);
    for (const Segment& segment : getSegments()) {
        if (segment.startOffset == 0 && segment.size == fileSize) {
            return segment.md5Sum;
        }
    }
    std::string digest = getMD5(_path, 0, fileSize);
    os::ExtendedAttributesManager(_path).setString(_getAttributeName(0, fileSize), digest);
    return digest;
}

std::string FileChecksumReader::getCompleteMd5Hex() const
{
    return blobToHex(getCompleteMd5());
}

bool FileChecksumReader::_verifySegment(uint64_t startOffset, uint64_t size, const std::string& storedMd5) const
{
    return getMD5(_path, startOffset, size) == storedMd5;
}

} // namespace orvik
