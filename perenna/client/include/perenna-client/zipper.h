// Packs listed files into one archive file: a gzip-compressed tar or a zip.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Helper {

class Zipper {
public:
    static constexpr int kFormatTarGz = 0;
    static constexpr int kFormatZip = 1;

    // An archive zipper with an empty list.
    static std::unique_ptr<Zipper> create();

    virtual ~Zipper() = default;
    // Paths are not checked when added.
    virtual void push_back(const std::string& path) { _paths.push_back(path); }
    // Writes the archive, created 0600, one entry per packable file named by its base name; 0 once closed.
    // Files that cannot be packed are logged and skipped. Throws Vyre::Agent::NoMemory or
    // Vyre::Agent::InternalError when the archive itself fails.
    virtual int zip(const std::string& outputPath, int format) = 0;

protected:
    std::vector<std::string> _paths;
};

} // namespace Helper
