#include <agent-backup-utils/utils/config.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace agentbackuputils {

namespace {

using FilePtr = std::unique_ptr<FILE, decltype(&std::fclose)>;

const char* skipSpaces(const char* p)
{
    while (Config::is_space(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

const char* quoteFor(const std::string& value, bool preserve)
{
    if (preserve) {
        return "";
    }
    const bool hasDouble = value.find('"') != std::string::npos;
    const bool hasSingle = value.find('\'') != std::string::npos;
    if (hasDouble && !hasSingle) {
        return "'";
    }
    return hasDouble ? "" : "\"";
}

} // namespace

Config::Config(const std::string& path)
{
    read(path);
}

void Config::set_preserve(bool preserve)
{
    _preserve = preserve;
}

bool Config::is_key_char(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
}

bool Config::is_value_char(unsigned char c)
{
    return c > 31 && c != 127;
}

bool Config::is_space(unsigned char c)
{
    return (c >= 9 && c <= 13) || c == ' ';
}

int Config::parse(const char* line, std::string& key, std::string& value) const
{
    const char* keyBegin = skipSpaces(line);
    const char* p = keyBegin;
    while (is_key_char(static_cast<unsigned char>(*p))) {
        ++p;
    }
    const char* keyEnd = p;
    if (*p == '#' || *p == '\0') {
        return EMPTY;
    }

    p = skipSpaces(p);
    if (*p != '=') {
        return INVALID;
    }
    p = skipSpaces(p + 1);
    if (*p == '\0') {
        return INVALID;
    }

    const bool quoted = *p == '"' || *p == '\'';
    const char delimiter = quoted ? *p : ' ';
    if (quoted) {
        ++p;
    }
    const char* valueBegin = p;
    while (is_value_char(static_cast<unsigned char>(*p)) && *p != delimiter) {
        ++p;
    }
    const char* valueEnd = p;
    if (quoted) {
        if (*p != delimiter) {
            return INVALID;
        }
        ++p;
    }

    p = skipSpaces(p);
    if (*p != '\0' && *p != '#') {
        return INVALID;
    }

    key.assign(keyBegin, keyEnd);
    value.assign(valueBegin, valueEnd);
    if (_preserve && quoted) {
        value = delimiter + value + delimiter;
    }
    return OK;
}

int Config::read(const std::string& path)
{
    if (path.empty()) {
        return -1;
    }
    FilePtr file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file) {
        return -1;
    }

    int result = 0;
    char line[8192];
    std::string key;
    std::string value;
    while (std::fgets(line, sizeof(line), file.get())) {
        switch (parse(line, key, value)) {
        case OK:
            _store[key] = value;
            break;
        case INVALID:
            _store.clear();
            result = -1;
            break;
        default:
            break;
        }
    }
    return result;
}

int Config::write(const std::string& path)
{
    if (path.empty()) {
        return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    FilePtr file(::fdopen(fd, "w"), &std::fclose);
    if (!file) {
        ::close(fd);
        return -1;
    }
    for (const auto& [key, value] : _store) {
        const char* quote = quoteFor(value, _preserve);
        std::fprintf(file.get(), "%s=%s%s%s\n", key.c_str(), quote, value.c_str(), quote);
    }
    return std::fclose(file.release()) == 0 ? 0 : -1;
}

std::string& Config::operator[](const std::string& key)
{
    return _store[key];
}

int Config::get_int(const std::string& key)
{
    int number = 0;
    std::istringstream(_store[key]) >> number;
    return number;
}

bool Config::get_bool(const std::string& key)
{
    return _store[key] == "true";
}

void Config::unset(const std::string& key)
{
    _store.erase(key);
}

} // namespace agentbackuputils
