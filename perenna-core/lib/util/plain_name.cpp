#include "plain_name.h"

namespace orvik::detail {

bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace orvik::detail
