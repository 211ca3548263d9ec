// Byte surgery on stored files and a look at their mode, for tests that damage, patch or check
// what the code under test wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "orvik/crc32.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/file_io.h"
#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/util/big_endian.h"

// Overwrites the stored bytes at `offset` with `bytes`.
inline void writeFileAt(const orvik::Path& path, uint64_t offset, const std::string& bytes)
{
    const orvik::ScopedFd fd(path, O_WRONLY);
    fd.pwrite(bytes.data(), bytes.size(), offset);
}

// Inverts one stored byte.
inline void flipByte(const orvik::Path& path, uint64_t offset)
{
    const orvik::ScopedFd fd(path, O_RDWR);
    char byte = 0;
    ASSERT_EQ(fd.pread(&byte, 1, offset), 1u);
    byte = static_cast<char>(~byte);
    fd.pwrite(&byte, 1, offset);
}

// Rewrites the header of a stored engine file through `edit` and makes its CRC valid again.
inline void editStoredHeader(const orvik::Path& path, const std::function<void(char* header)>& edit)
{
    std::string header = palisor::testing::readFile(path.str()).substr(0, DedupEngine::IndexHeader::LENGTH);
    edit(header.data());
    DedupEngine::storeBigEndian(header.data() + DedupEngine::IndexHeader::OFF_HEADER_CRC,
                                orvik::crc32(0, header.data(), DedupEngine::IndexHeader::OFF_HEADER_CRC));
    writeFileAt(path, 0, header);
}

// The permission bits of a file or directory.
inline mode_t modeOf(const orvik::Path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path.str();
    return st.st_mode & 07777;
}
