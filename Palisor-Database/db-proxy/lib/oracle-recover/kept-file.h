#pragma once

#include <string>

namespace oraclerecover {

// A copy of a host file, with its owner, group and mode, in a fresh root-owned 0700 directory, so the file can be put
// back after a restore replaced it. A file that did not exist is put back by removing what stands there.
class KeptFile {
public:
    explicit KeptFile(std::string path);
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    void putBack() const;

private:
    std::string _path;
    std::string _directory;
    bool _existed = false;
};

} // namespace oraclerecover
