#include <kst-utils/strings.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace KSTUtils {

std::vector<std::string> split(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, delimiter);) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::string trim(const std::string& text, const std::string& chars)
{
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string ToLower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

uint32_t byteReverse(uint32_t value)
{
    return __builtin_bswap32(value);
}

} // namespace KSTUtils
