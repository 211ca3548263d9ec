// The zip archive of the debug log export.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// (source path on disk, entry name inside the archive)
using ArchiveSource = std::pair<std::string, std::string>;

// Writes the sources in order into a zip on `file`. A regular file is stored with its content, permissions 0644
// and the size, times and owner of the source; anything else, a link too, becomes a directory entry without
// content. A source that cannot be examined is logged and skipped, one that cannot be opened keeps an empty
// entry. 0, or -1 when the archive itself failed.
int writeZipArchive(FILE* file, const std::vector<ArchiveSource>& sources);
