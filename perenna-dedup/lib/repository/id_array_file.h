// Files holding one id per stream as a compact JSON array behind the common 64-byte header.
#pragma once

#include <optional>
#include <string>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace DedupEngine {

// Replaces `path` atomically by `header` and `ids` behind it; mode 0600.
void writeIdArrayFile(const orvik::Path& path, RepoJsonFileHeader& header, const CommitIDArray& ids);

// The ids of a body; nullopt unless it is an array of exactly one unsigned 64-bit id per stream.
std::optional<CommitIDArray> parseIdArray(const std::string& body);

} // namespace DedupEngine
