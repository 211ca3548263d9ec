// Short random names for the snapshot tool's temporary files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Snapshot {

// Short random names for temporary files: RC4 keyed from the clock at first use, 48 bits per name.
// Any number of threads may draw names at once: each draw holds the generator's lock.
class TmpNameGen {
public:
    static TmpNameGen& getInstance();

    // 8 characters from the digits, a-z, A-Z, "-" and "_".
    std::string getTmpName();
    // prefix + "-" + getTmpName().
    std::string getTmpPath(const std::string& prefix);

    TmpNameGen(const TmpNameGen&) = delete;
    TmpNameGen& operator=(const TmpNameGen&) = delete;

private:
    TmpNameGen();

    void get_key();
    static void rc4_init(std::array<uint8_t, 256>& s_box, std::array<uint8_t, 256>& key);
    static size_t rc4_randomize(std::array<uint8_t, 256>& s_box, uint8_t* out, size_t n);

    std::array<uint8_t, 256> m_s_box{};
    std::array<uint8_t, 256> m_key{};
    std::array<uint8_t, 6> m_buffer{};
    // Guards the generator's state.
    std::mutex m_mutex;
};

} // namespace Snapshot
