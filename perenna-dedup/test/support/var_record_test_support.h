// Records and headers for the tests of the variable-length record files, with and without a size
// index: record contents, a header kind under a test magic, and whole lists written or read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/index_header.h"

namespace var_record_test {

// A record body: `length` bytes of a pattern that starts at `seed`, so bodies of different seeds differ.
inline std::string body(size_t length, char seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(seed + i * 13);
    }
    return bytes;
}

// Fresh and stored headers of one record file kind under a magic of the test's own.
template <typename Header, DedupEngine::MagicType Magic> struct TestHeader {
    static std::unique_ptr<Header> fresh() { return std::make_unique<Header>(Magic, 0, 0); }
    static std::unique_ptr<Header> load(const orvik::ScopedFd& fd)
    {
        return std::make_unique<Header>(fd, Magic, DedupEngine::DefaultVersion(), DedupEngine::OpenAction::Read);
    }
};

template <typename Writer> void writeAll(Writer& writer, const std::vector<std::string>& records)
{
    for (const std::string& rec : records) {
        writer.write(rec.data(), static_cast<uint32_t>(rec.size()));
    }
}

// Every record from the iterator's position to its end.
template <typename Iterator> std::vector<std::string> remainingRecords(Iterator& it)
{
    std::vector<std::string> records;
    for (; !it.isEnd(); it.advance()) {
        records.push_back(it.data());
    }
    return records;
}

} // namespace var_record_test
