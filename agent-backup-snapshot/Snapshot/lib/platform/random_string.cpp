/*
 * Fills a string of the requested length with lower-case hex digits from a generator seeded anew
 * on each call. Five such strings joined by hyphens give the 8-4-4-4-12 shape of a UUID.
 */
#include <Snapshot/platform/random_string.h>

#include <random>

namespace Snapshot::Utils {

std::string randomString(size_t n)
{
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::random_device device;
    std::minstd_rand generator(device());
    std::uniform_int_distribution<int> index(0, 15);
    std::string text(n, '\0');
    for (auto& c : text) {
        c = kHexDigits[index(generator)];
    }
    return text;
}

std::string randomUuid()
{
    return randomString(8) + "-" + randomString(4) + "-" + randomString(4) + "-" + randomString(4) + "-" +
           randomString(12);
}

} // namespace Snapshot::Utils
