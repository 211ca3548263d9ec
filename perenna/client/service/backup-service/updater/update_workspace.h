// The directory of one self-update attempt: made fresh under "/tmp", owned by root and closed to everybody else,
// so that nothing another user plants in the world-writable "/tmp" can be downloaded over, unpacked into or run.
#pragma once

#include <string>

class UpdateWorkspace {
public:
    // Empty path (logged) when the directory cannot be made or is not ours alone.
    UpdateWorkspace();
    // Removes the directory and everything in it.
    ~UpdateWorkspace();
    UpdateWorkspace(const UpdateWorkspace&) = delete;
    UpdateWorkspace& operator=(const UpdateWorkspace&) = delete;

    bool ready() const { return !_path.empty(); }
    const std::string& path() const { return _path; }
    // A path inside the directory; false for a name that is empty, "." or "..", or holds a "/".
    bool join(const std::string& name, std::string& joined) const;

private:
    std::string _path;
};
