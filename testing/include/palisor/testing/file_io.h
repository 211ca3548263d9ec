// Whole-file reads and writes of the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace palisor::testing {

// The whole content of a file, byte for byte; empty when it cannot be opened.
std::string readFile(const std::string& path);

// The lines of a file without their line ends; none when it cannot be opened.
std::vector<std::string> readLines(const std::string& path);

// The lines of a text without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// Makes `content` the whole content of a file, creating it when missing; throws when it cannot.
void writeFile(const std::string& path, const std::string& content);

// Inverts the byte at `offset` of an existing file in place; throws when it cannot.
void flipByte(const std::string& path, uint64_t offset);

// The names in a directory other than those in `except`, sorted.
std::vector<std::string> namesIn(const std::string& dir, const std::vector<std::string>& except = {});

// Every entry below `root`: relative path -> "d 0775" or "f 0600 <size>" (mode and byte size).
std::map<std::string, std::string> treeOf(const std::string& root);

// Everything read from `fd` until end of file or a read error.
std::string readAll(int fd);

} // namespace palisor::testing
