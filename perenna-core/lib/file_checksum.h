// MD5 records of the byte ranges (segments) in which a file was written, kept as named attributes
// of the file: "orvik_checksum_<start>_<size>" holding the 16 raw digest bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/path.h"

namespace orvik {

class ScopedMd5;

// Records the digest of the bytes its caller writes, one segment at a time; it never reads the file.
class FileChecksumWriter {
public:
    // The file must exist.
    explicit FileChecksumWriter(const Path& path);
    ~FileChecksumWriter();
    FileChecksumWriter(const FileChecksumWriter&) = delete;
    FileChecksumWriter& operator=(const FileChecksumWriter&) = delete;

    void startSegment(uint64_t offset);
    // The bytes written to the file at consecutive offsets from the segment's start.
    void update(const void* data, uint64_t size);
    void update(const std::vector<std::byte>& data);
    // Records the open segment, replacing an earlier record of the same range.
    void endSegment();
    void deleteSegment(uint64_t start, uint64_t size);

private:
    const Path _path;
    std::unique_ptr<ScopedMd5> _md5Ctx;
    uint64_t _startOffset = 0;
    uint64_t _currentSegmentSize = 0;
    bool _started = false;
};

class FileChecksumReader {
public:
    struct Segment {
        uint64_t startOffset;
        uint64_t size;
        std::string md5Sum;
    };

    // The file must exist.
    explicit FileChecksumReader(const Path& path);

    // In the order the attributes are listed.
    std::vector<Segment> getSegments() const;
    // Throws when the segments leave a gap or do not end at the file's end; false when a segment's
    // bytes no longer match their record.
    bool verify() const;
    // The 16 raw bytes; computed and recorded as the segment of the whole file when no record has it.
    std::string getCompleteMd5() const;
    std::string getCompleteMd5Hex() const;

    static std::string _getAttributeName(uint64_t startOffset, uint64_t size);

private:
    bool _verifySegment(uint64_t startOffset, uint64_t size, const std::string& storedMd5) const;

    static constexpr const char* _prefix = "orvik_checksum";
    const Path _path;
};

} // namespace orvik
