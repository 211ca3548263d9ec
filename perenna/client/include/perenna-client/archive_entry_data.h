// The content of one archive entry, shared by the writers on libarchive.
#pragma once

#include <cstdint>
#include <string>

struct archive;

namespace Helper {

// Copies exactly `size` bytes of the open file `fd` (named `path` in log lines) into the current entry of
// `writer`, in blocks of 8192 bytes: a file that grew is cut and one that shrank is padded with zeros, so the
// header written before stays true. False when the archive refused a block.
bool copyArchiveEntryData(archive* writer, int fd, const std::string& path, int64_t size);

} // namespace Helper
