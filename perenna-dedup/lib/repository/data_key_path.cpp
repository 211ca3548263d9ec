/*
 * Builds the paths of the .dky and .drf files below an encryption directory. The plain getters
 * only compose names, while the prepare variants also create the data_key directory and so touch
 * the disk.
 */
#include "data_key_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "orvik/exception/throw.h"
#include "repository/data_key_file.h"

namespace DedupEngine {

namespace {

constexpr mode_t KeyDirMode = 0700;

orvik::Path keyDir(const orvik::Path& encDir)
{
    return orvik::Path(encDir).join(DATAKEY_DIRNAME);
}

orvik::Path fileOf(const orvik::Path& dir, uint64_t fileId, const char* extension)
{
    return orvik::Path(dir).join(std::to_string(fileId) + extension);
}

orvik::Path preparedFileOf(const orvik::Path& encDir, uint64_t fileId, const char* extension)
{
    // A relative base would create the directory under whatever the current directory is, so it is
    // refused before mkdir.
    if (!encDir.isAbsPath()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid path base[%s], file[%s]", encDir.c_str(),
                    fileOf(DATAKEY_DIRNAME, fileId, extension).c_str());
    }
    const orvik::Path dir = keyDir(encDir);
    // An existing directory counts as success, since the header and the key file of one id both
    // come through here. mkdir creates one level only, so a missing `encDir` ends in the
    // exception.
    if (::mkdir(dir.c_str(), KeyDirMode) != 0 && errno != EEXIST) {
        ORVIK_THROW_ERRNO("failed to create directory[%s]", dir.c_str());
    }
    return fileOf(dir, fileId, extension);
}

} // namespace

orvik::Path get_key_path_by_file_id(const orvik::Path& encDir, uint64_t fileId)
{
    return fileOf(keyDir(encDir), fileId, DATAKEY_EXTENSION);
}

orvik::Path get_header_path_by_file_id(const orvik::Path& encDir, uint64_t fileId)
{
    return fileOf(keyDir(encDir), fileId, DATAKEY_REFERENCE_EXTENSION);
}

orvik::Path prepare_datakey_path_by_file_id(const orvik::Path& encDir, uint64_t fileId)
{
    return preparedFileOf(encDir, fileId, DATAKEY_EXTENSION);
}

orvik::Path prepare_datakey_header_path_by_file_id(const orvik::Path& encDir, uint64_t fileId)
{
    return preparedFileOf(encDir, fileId, DATAKEY_REFERENCE_EXTENSION);
}

orvik::Path getEncryptDir(const orvik::Path& repoRoot)
{
    // For a root of /r, the key file with id 2 is /r/@data/encrypt/data_key/2.dky.
    return orvik::Path(repoRoot).join("@data").join("encrypt");
}

} // namespace DedupEngine
