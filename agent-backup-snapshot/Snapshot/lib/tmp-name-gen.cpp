/*
 * Makes short names for temporary paths from a byte stream keyed with the time at which the shared
 * instance is created. The constructor derives the key and then the permutation, in that order.
 * Each name draws its bytes under a mutex and leaves the permutation changed for the next one.
 */
#include <Snapshot/tmp-name-gen.h>

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace Snapshot {

namespace {

constexpr char kNameAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
// 64 characters and the terminating null, so each six-bit index finds a character.
static_assert(sizeof(kNameAlphabet) == 65);

} // namespace

TmpNameGen& TmpNameGen::getInstance()
{
    static TmpNameGen instance;
    return instance;
}

TmpNameGen::TmpNameGen()
{
    get_key();
    rc4_init(m_s_box, m_key);
}

void TmpNameGen::get_key()
{
    struct timeval now = {};
    ::gettimeofday(&now, nullptr);
    std::snprintf(reinterpret_cast<char*>(m_key.data()), m_key.size(), "%lu-%lu",
                  static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_usec));
}

void TmpNameGen::rc4_init(std::array<uint8_t, 256>& s_box, std::array<uint8_t, 256>& key)
{
    for (size_t i = 0; i < s_box.size(); ++i) {
        s_box[i] = static_cast<uint8_t>(i);
    }
    // A first byte of 0 marks a key that was not set. The key from get_key starts with a digit, so
    // it is kept.
    if (key[0] == 0) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        for (auto& byte : key) {
            byte = static_cast<uint8_t>(std::rand() & 0xff);
        }
    }
    uint8_t j = 0;
    for (size_t i = 0; i < s_box.size(); ++i) {
        j = static_cast<uint8_t>(j + s_box[i] + key[i]);
        std::swap(s_box[i], s_box[j]);
    }
}

// The indices restart at zero on each call; only the permutation carries over from one call to the
// next.
size_t TmpNameGen::rc4_randomize(std::array<uint8_t, 256>& s_box, uint8_t* out, size_t n)
{
    uint8_t i = 0;
    uint8_t j = 0;
    for (size_t k = 0; k < n; ++k) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s_box[i]);
        std::swap(s_box[i], s_box[j]);
        out[k] = s_box[static_cast<uint8_t>(s_box[i] + s_box[j])];
    }
    return n;
}

std::string TmpNameGen::getTmpName()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    rc4_randomize(m_s_box, m_buffer.data(), m_buffer.size());
    uint64_t bits = 0;
    for (uint8_t byte : m_buffer) {
        bits = (bits << 8) | byte;
    }
    std::string name(8, '\0');
    for (size_t k = 0; k < name.size(); ++k) {
        // Eight characters of six bits take the low 48 bits from the top down: k = 0 shifts by 42,
        // k = 7 by 0. A value of 1 would give "00000001".
        name[k] = kNameAlphabet[(bits >> (42 - 6 * k)) & 0x3f];
    }
    return name;
}

std::string TmpNameGen::getTmpPath(const std::string& prefix)
{
    return prefix + "-" + getTmpName();
}

} // namespace Snapshot
