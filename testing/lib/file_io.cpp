#include "palisor/testing/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace palisor::testing {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> readLines(const std::string& path)
{
    return splitLines(readFile(path));
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void flipByte(const std::string& path, uint64_t offset)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    char byte = 0;
    if (!file.seekg(static_cast<std::streamoff>(offset)).get(byte)) {
        throw std::runtime_error("cannot read " + path);
    }
    byte = static_cast<char>(~byte);
    if (!file.seekp(static_cast<std::streamoff>(offset)).put(byte).flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readAll(int fd)
{
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return data;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
}

std::vector<std::string> namesIn(const std::string& dir, const std::vector<std::string>& except)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (std::find(except.begin(), except.end(), name) == except.end()) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> treeOf(const std::string& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
        const std::string rel = std::filesystem::relative(entry.path(), root).string();
        tree[rel] = entry.is_directory() ? std::string("d ") + mode
                                         : std::string("f ") + mode + " " + std::to_string(st.st_size);
    }
    return tree;
}

} // namespace palisor::testing
