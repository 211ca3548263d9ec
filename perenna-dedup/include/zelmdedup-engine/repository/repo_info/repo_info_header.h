// The 64-byte header of "repo_info": magic "RpiF", version 2.9, data CRC and size of the JSON body,
// and the repository's 16-character UUID at offset 20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelmdedup-engine/repository_file_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

class RepoInfoVersion : public FileVersionTemplate<2, 9> {};

class RepoInfoHeader : public RepoJsonFileHeader {
public:
    static constexpr MagicType _RepoInfoMagic = makeMagic("RpiF");
    static constexpr uint16_t Major = 2;
    static constexpr uint16_t Minor = 9;
    static constexpr size_t OffsetRepoUuid = 20;
    static constexpr size_t SizeRepoUuid = 16;

    // 16 characters drawn uniformly from digits, lower-case and upper-case letters.
    static std::string GenerateRepoUuid();

    // A fresh header; a UUID of any other length than 16 is refused.
    explicit RepoInfoHeader(const std::string& repoUuid);
    // Reads the header at the file's current position; files before major 2 are refused.
    RepoInfoHeader(const orvik::ScopedFd& file, OpenAction action);

    std::string getRepoUuid() const;

protected:
    void _setRepoUuid(const std::string& repoUuid);
};

} // namespace DedupEngine
