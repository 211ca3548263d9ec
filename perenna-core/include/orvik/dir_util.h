// Directory trees, whole files and the parameter files that hand a large JSON value to another
// process by reference.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "orvik/path.h"

namespace orvik {

// Mode of every directory mkdirRecursive creates.
inline constexpr mode_t DirPerm = 0775;
inline constexpr size_t MaxParamSize = 64 * 1024 * 1024;

// These three let the standard library's filesystem_error through unchanged.
void rmdir_recursively(const Path& path);
void cpdir_recursively(const Path& pathSrc, const Path& pathDst);
// Sets exactly `perm` (the twelve mode bits) on `path` and everything beneath it, following links;
// entries for which `isIgnorePath` returns true are left alone and not entered.
void chmod_recursively(const Path& path, mode_t perm, std::function<bool(const Path&)> isIgnorePath = {});

// Creates every missing directory of baseDir/relDirPath below the absolute baseDir (mode DirPerm)
// and returns that path.
Path mkdirRecursive(const Path& baseDir, const Path& relDirPath);
// Creates the missing parents of baseDir/relFilePath and returns that path; the file is not created.
Path prepareDir(const Path& baseDir, const Path& relFilePath);
// Lexical: nothing is looked up on disk.
bool isSamePath(const Path& PathA, const Path& PathB);
// lstat size: a symbolic link's own size.
uint64_t getFileSize(const Path& path);
std::string readFile(const Path& filePath);
// Writes in place (create, truncate); `mode` applies when the file is created.
void writeFile(const Path& filePath, const std::string& content, mode_t mode = 0644);

// Writes `param` into a new private file in the parameter directory (made when missing, in place of whatever else
// holds its name: orvik::os::claimDirectory); returns its path and CRC-32.
std::pair<Path, unsigned int> pushParam(const Json::Value& param);
// Reads and checks a file written by pushParam; with deleteAfterPull it is removed however the call ends.
Json::Value pullParam(const Path& path, uint32_t crc, bool deleteAfterPull);
// The same, given the reference {"path", "crc"} as JSON text.
Json::Value pullParam(const std::string& passByFileParamJsonStr, bool deleteAfterPull);

} // namespace orvik
