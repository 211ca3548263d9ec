#include "vyre-crypto-utils/trim.h"

namespace Utils {

namespace {

constexpr char TrimmedBytes[] = " \t\n\v\f\r\x85\xA0";

} // namespace

void trim_(std::string& text)
{
    const size_t last = text.find_last_not_of(TrimmedBytes);
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(TrimmedBytes));
}

std::string trim(std::string text)
{
    trim_(text);
    return text;
}

} // namespace Utils
