// Looks for secret bytes in the test process's own memory.
#pragma once

#include <string>

namespace palisor::testing {

// Secret bytes a test looks for in its own process's memory, e.g. to show that a key left no copy
// behind. They are kept masked, so the needle itself is never a match; wipe the plain bytes the
// needle was made from before looking.
class MaskedNeedle {
public:
    explicit MaskedNeedle(const std::string& bytes);

    // Whether a readable and writable mapping of this process holds the bytes. Mappings above 1 GiB
    // (a sanitizer's shadow) are left out.
    bool inOwnMemory() const;
    // Whether `text` holds the bytes.
    bool in(const std::string& text) const;

private:
    std::string _masked;
};

} // namespace palisor::testing
