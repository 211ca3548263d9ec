// A fresh directory under /tmp, removed when the test is done.
#pragma once

#include <string>

namespace palisor::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class TempDir {
public:
    // A fresh directory below `parent`.
    explicit TempDir(const std::string& parent = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // `path()` joined with a relative name.
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

} // namespace palisor::testing
