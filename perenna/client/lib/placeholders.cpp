/*
 * Copies a text while replacing each name in braces with the result of `lookup`. Results are not
 * scanned again, and an opening brace without a closing one is copied as it stands, with all that
 * follows.
 */
#include "perenna-client/domain_ipc.h"

std::string replacePlaceholders(const std::string& text, const std::function<std::string(const std::string&)>& lookup)
{
    std::string out;
    size_t last = 0;
    size_t open = text.find('{');
    size_t close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
    while (open != std::string::npos && close != std::string::npos) {
        out.append(text, last, open - last);
        out += lookup(text.substr(open + 1, close - open - 1));
        last = close + 1;
        open = text.find('{', last);
        close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
    }
    out.append(text, last, std::string::npos);
    return out;
}
