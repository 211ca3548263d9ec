// Where the two files of a key file id live below an encryption directory.
#pragma once

#include <cstdint>

#include "orvik/path.h"

namespace DedupEngine {

orvik::Path get_key_path_by_file_id(const orvik::Path& encDir, uint64_t fileId);
orvik::Path get_header_path_by_file_id(const orvik::Path& encDir, uint64_t fileId);
// The same paths for a file about to be created or moved into place: the data_key directory is
// created (0700, it holds key material) when missing. `encDir` must be absolute and must exist.
orvik::Path prepare_datakey_path_by_file_id(const orvik::Path& encDir, uint64_t fileId);
orvik::Path prepare_datakey_header_path_by_file_id(const orvik::Path& encDir, uint64_t fileId);

// The encryption directory of a repository.
orvik::Path getEncryptDir(const orvik::Path& repoRoot);

} // namespace DedupEngine
