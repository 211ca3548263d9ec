/*
 * Decides whether text can serve as one path component, or as a relative path made only of such
 * components.
 */
#include "orvik/plain_name.h"

namespace orvik::detail {

bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isPlainRelativePath(const std::string& path)
{
    // A leading, doubled or trailing slash yields an empty component, so "/a", "a//b" and "a/" are
    // all refused.
    for (size_t start = 0;;) {
        const size_t end = path.find('/', start);
        if (!isPlainName(path.substr(start, end == std::string::npos ? end : end - start))) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

} // namespace orvik::detail
