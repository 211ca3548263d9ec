// A file-system path value and its lexical operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// A file-system path value. Construction stores the text byte for byte; the lexical operations
// work on its elements ('/'-separated names, a leading run of separators being the root) and never
// touch the disk. Only exists, getFileSize, unlink, touch, cwd and exePath call the system.
class Path {
public:
    Path() = default;
    Path(const std::string& value);
    Path(const char* value);

    static Path normalize(const std::string& value);
    static Path cwd();
    static Path exePath();

    std::string str() const { return _u8Path; }
    const char* c_str() const noexcept { return _u8Path.c_str(); }
    size_t length() const noexcept { return _u8Path.length(); }
    size_t size() const noexcept { return _u8Path.size(); }
    bool empty() const noexcept { return _u8Path.empty(); }
    void clear() noexcept { _u8Path.clear(); }
    std::wstring wstr() const;
    std::string posix_str() const;

    // Element-wise: 'a//b' equals 'a/b'; 'a/b/' differs from 'a/b' and sorts after it.
    bool operator==(const Path& other) const;
    bool operator!=(const Path& other) const;
    bool operator<(const Path& other) const;

    bool isAbsPath() const;
    Path dirname() const;
    Path basename() const;
    Path rootPath() const;
    Path relative(const Path& basePath) const;
    std::string extension() const;
    bool contain(const Path& basePath) const;
    std::vector<Path> split() const;
    bool isContainDoubleDot() const;

    // An absolute right operand replaces this path.
    Path& join(const Path& other);
    Path& join(const std::string& value);
    Path& join(const char* value);
    // Appends the text as is, without a separator.
    Path& concat(const Path& other);
    Path& concat(const std::string& value);
    Path& concat(const char* value);
    Path& removeExtension();

    bool exists() const;
    uint64_t getFileSize() const;
    void unlink() const;
    void touch(bool existOK) const;

private:
    // The text as constructed; handed to system calls as is. The element view is derived from it
    // in the implementation so that this header stays free of <filesystem>.
    std::string _u8Path;
};

} // namespace orvik
