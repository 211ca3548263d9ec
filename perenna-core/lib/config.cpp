/*
 * Loads and saves a key=value settings file through an ordered map. read() passes what fgets
 * delivers to parse(), which sorts it into OK, EMPTY or INVALID and yields the key and value;
 * write() rebuilds the full text in a temporary sibling and renames that over the target. The
 * _preserve flag links both directions: quotes kept on reading are not added again on writing.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_temp_file.h"

namespace {

constexpr size_t LINE_BUFFER_SIZE = 8192;
constexpr mode_t NEW_FILE_MODE = 0644;

struct FileCloser {
    void operator()(FILE* fp) const { ::fclose(fp); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The mode of the file being replaced, so a rewrite does not widen or narrow its access.
mode_t modeForReplacement(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Masks off the file type bits and keeps the permission, set-id and sticky bits: 0100640
        // becomes 0640.
        return st.st_mode & 07777;
    }
    return NEW_FILE_MODE;
}

// Picks a quote that does not occur in the value, since parse() ends a quoted value at the next
// quote of the same kind and knows no escapes. A value a"b is therefore wrapped in single quotes.
const char* quoteFor(const std::string& value, bool preserve)
{
    if (preserve) {
        return "";
    }
    if (value.find('"') == std::string::npos) {
        return "\"";
    }
    if (value.find('\'') == std::string::npos) {
        return "'";
    }
    return "";
}

} // namespace

Config::Config(const std::string& path)
{
    read(path);
}

bool Config::is_key_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool Config::is_value_char(unsigned char c)
{
    // Bytes from 0x80 up pass, so UTF-8 text is accepted. NUL and newline fail, which is what
    // stops the scans in parse() at the end of a line.
    return c >= 0x20 && c != 0x7F;
}

bool Config::is_space(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

int Config::parse(const char* line, std::string& key, std::string& value) const
{
    if (line == nullptr) {
        return INVALID;
    }
    auto p = reinterpret_cast<const unsigned char*>(line);
    auto skipSpaces = [&p] {
        while (is_space(*p)) {
            ++p;
        }
    };

    skipSpaces();
    const unsigned char* keyBegin = p;
    while (is_key_char(*p)) {
        ++p;
    }
    const unsigned char* keyEnd = p;
    // On a blank line skipSpaces() has already run through the newline to the NUL, so it counts as
    // EMPTY just like a comment line.
    if (*p == '#' || *p == '\0') {
        return EMPTY;
    }

    skipSpaces();
    if (*p != '=') {
        return INVALID;
    }
    ++p;
    skipSpaces();
    // A bare "key=" is INVALID; an empty value has to be written as a pair of quotes.
    if (*p == '\0') {
        return INVALID;
    }

    const unsigned char* valueBegin;
    const unsigned char* valueEnd;
    if (*p == '"' || *p == '\'') {
        const unsigned char quote = *p;
        const unsigned char* openingQuote = p++;
        // An unclosed quote reaches the NUL, which is no value character, and so ends as INVALID
        // instead of running past the buffer.
        while (*p != quote) {
            if (!is_value_char(*p)) {
                return INVALID;
            }
            ++p;
        }
        valueBegin = _preserve ? openingQuote : openingQuote + 1;
        valueEnd = _preserve ? p + 1 : p;
        ++p;
    } else {
        valueBegin = p;
        // A '#' directly inside an unquoted value belongs to it: a=b#c gives b#c, while a=b #c
        // gives b and a comment.
        while (is_value_char(*p) && *p != ' ') {
            ++p;
        }
        valueEnd = p;
    }

    // This also takes the line's newline, since is_space() covers 0x09 to 0x0D. Only a comment may
    // follow, so a=1 2 is INVALID.
    skipSpaces();
    if (*p != '\0' && *p != '#') {
        return INVALID;
    }
    key.assign(keyBegin, keyEnd);
    value.assign(valueBegin, valueEnd);
    return OK;
}

int Config::read(const std::string& path)
{
    if (path.empty()) {
        return -1;
    }
    UniqueFile fp(::fopen(path.c_str(), "re"));
    if (!fp) {
        return -1;
    }

    int result = 0;
    unsigned lineNumber = 1;
    char buffer[LINE_BUFFER_SIZE];
    std::string key;
    std::string value;
    while (::fgets(buffer, sizeof(buffer), fp.get()) != nullptr) {
        switch (parse(buffer, key, value)) {
        case OK:
            _store[key] = value;
            break;
        case INVALID:
            // Empties the whole map, including entries held before this call. Reading goes on, so
            // valid lines after the bad one are still stored although the result stays -1.
            _store.clear();
            result = -1;
            // The line itself is not logged: configuration values may be secrets.
            ORVIK_LOG_WARNING("malformed line %u in config file [%s], dropped the entries read before it", lineNumber,
                              path.c_str());
            break;
        default:
            break;
        }
        // Counts newlines and not fgets calls: a line too long for the buffer arrives in several
        // pieces, and only the one with the newline advances the number.
        const size_t length = ::strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n') {
            ++lineNumber;
        }
    }
    return result;
}

int Config::write(const std::string& path) const
{
    if (path.empty()) {
        return -1;
    }
    std::string text;
    for (const auto& [key, value] : _store) {
        const char* quote = quoteFor(value, _preserve);
        text.append(key).append("=").append(quote).append(value).append(quote).append("\n");
    }
    try {
        // A sibling "<path>.XXXXXX"; leftovers of killed writers of this path are removed first.
        orvik::ScopedTempFile working{orvik::Path(path)};
        const int fd = working.getFileDescripter();
        // The rename carries the temporary file's mode over to the target, so it must be right
        // before that.
        if (::fchmod(fd, modeForReplacement(path)) != 0) {
            return -1;
        }
        orvik::os::writeAdv(fd, text.data(), text.size());
        // The content is synced before the rename; otherwise a crash could leave the target's name
        // on incomplete data.
        orvik::os::fsyncAdv(fd, working.getPath());
        working.rename(orvik::Path(path));
        orvik::os::syncDirectoryOf(orvik::Path(path));
        return 0;
    } catch (const orvik::exception::Exception&) {
        return -1;
    }
}

int Config::get_int(const std::string& key)
{
    std::istringstream input(_store[key]);
    int number = 0;
    // Extraction takes the leading number: 12abc gives 12, text without a number gives 0, and an
    // out-of-range number gives the nearest int limit.
    input >> number;
    return number;
}

bool Config::get_bool(const std::string& key)
{
    return _store[key] == "true";
}
