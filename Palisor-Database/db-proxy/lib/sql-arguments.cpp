/*
 * Turns text into pieces of an SQL statement and throws on text that does not fit its place. The
 * checks for literals, bare names and double-quoted names carry the list and parameter functions:
 * these find out which quoting applies, take off quotes that are there and put quotes around the
 * checked inside. Nothing is trimmed or changed in case, and the functions share no state.
 */
#include "sql-arguments.h"

#include <agent-backup-utils/utils/exception.h>

#include <algorithm>
#include <cstring>

namespace sqlarguments {
namespace {

constexpr size_t kMaxIdentifierLength = 128;

[[noreturn]] void reject(const std::string& text)
{
    throw agentbackuputils::exception::InvalidArgument("invalid SQL argument '%s'", text.c_str());
}

// Plain ranges keep the answer independent of the locale. A negative char, as a UTF-8 byte may be,
// is simply no letter, while std::isalpha would be undefined for it.
bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isIdentifier(const std::string& text)
{
    if (text.empty() || text.size() > kMaxIdentifierLength || !isAsciiLetter(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '$' || c == '#'; });
}

bool isEnclosedIn(const std::string& text, char quote)
{
    // The size check keeps a lone quote from counting as both ends; inside() relies on it, since
    // size() - 2 would wrap around for one character.
    return text.size() >= 2 && text.front() == quote && text.back() == quote;
}

std::string inside(const std::string& text)
{
    return text.substr(1, text.size() - 2);
}

} // namespace

std::string literal(const std::string& text)
{
    if (text.find('\0') != std::string::npos) {
        reject(text);
    }
    std::string doubled;
    doubled.reserve(text.size());
    // O'Neil comes out as O''Neil, which SQL reads back as one apostrophe.
    for (const char c : text) {
        doubled += c;
        if (c == '\'') {
            doubled += '\'';
        }
    }
    return doubled;
}

std::string identifier(const std::string& text)
{
    if (!isIdentifier(text)) {
        reject(text);
    }
    return text;
}

std::string quotedIdentifier(const std::string& text)
{
    // The length 2 keeps the NUL in the search set; without it the set would end after the double
    // quote.
    if (text.empty() || text.size() > kMaxIdentifierLength ||
        text.find_first_of(std::string("\"\0", 2)) != std::string::npos) {
        reject(text);
    }
    return text;
}

std::string keyword(const std::string& text, std::initializer_list<const char*> allowed)
{
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* word) { return text == word; })) {
        reject(text);
    }
    return text;
}

std::string pathList(const std::vector<std::string>& paths)
{
    std::string list;
    for (const auto& path : paths) {
        if (!list.empty()) {
            list += ", ";
        }
        list += "'" + literal(path) + "'";
    }
    return list;
}

std::string parameterName(const std::string& text)
{
    if (isEnclosedIn(text, '"')) {
        return "\"" + quotedIdentifier(inside(text)) + "\"";
    }
    return identifier(text);
}

std::string parameterValue(const std::string& text)
{
    if (isEnclosedIn(text, '\'')) {
        // The inside counts as raw text, so 'a''b' comes back as 'a''''b', and '' stays the empty
        // literal.
        return "'" + literal(inside(text)) + "'";
    }
    // all_of is true for an empty range, so empty text is ruled out first. 10 passes; -1, 1.5 and
    // 8G are neither digits throughout nor names that start with a letter, and are rejected.
    const bool isNumber = !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
    if (!isNumber && !isIdentifier(text)) {
        reject(text);
    }
    return text;
}

} // namespace sqlarguments
