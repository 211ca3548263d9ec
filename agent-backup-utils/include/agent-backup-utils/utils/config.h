// Small key=value settings files.
#pragma once

#include <map>
#include <string>

namespace agentbackuputils {

// Small key=value text files read into and written from an ordered map.
class Config {
public:
    enum ParseResult { OK = 0, EMPTY = 1, INVALID = 2 };

    using Store = std::map<std::string, std::string>;

    Config() = default;
    // Reads the file; a missing or broken file leaves the entries it could read.
    explicit Config(const std::string& path);
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;

    // Keep the quotes of quoted values, both when reading and when writing.
    void set_preserve(bool preserve);

    // Adds the file's entries; -1 for an empty path, an unreadable file or an invalid line
    // (an invalid line empties the entries read so far).
    int read(const std::string& path);
    // Writes every entry, one "key=value" line each; a new file is created with mode 0600.
    int write(const std::string& path);

    std::string& operator[](const std::string& key);
    int get_int(const std::string& key);
    bool get_bool(const std::string& key);
    void unset(const std::string& key);

    Store::const_iterator begin() const { return _store.begin(); }
    Store::const_iterator end() const { return _store.end(); }

    static bool is_key_char(unsigned char c);
    static bool is_value_char(unsigned char c);
    static bool is_space(unsigned char c);
    int parse(const char* line, std::string& key, std::string& value) const;

private:
    Store _store;
    bool _preserve = false;
};

} // namespace agentbackuputils
