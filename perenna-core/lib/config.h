#pragma once

#include <map>
#include <string>

// Line-oriented key=value settings, held as an ordered map of texts.
class Config {
public:
    using iterator = std::map<std::string, std::string>::const_iterator;

    Config() = default;
    // A missing or unreadable file gives an empty configuration.
    explicit Config(const std::string& path);

    // Quoted values keep their quotes when read, and values are written without added quotes.
    void set_preserve(bool preserve) { _preserve = preserve; }

    // Merges the file's entries into the map. 0 when every line was valid; -1 for an empty path,
    // an unreadable file or any malformed line, which also drops every entry read before it.
    int read(const std::string& path);
    // Replaces the file with all entries, one "key=value" line each; 0 on success, -1 on failure.
    // Durable once it returns 0: the new file and its directory are synced.
    int write(const std::string& path) const;

    std::string& operator[](const std::string& key) { return _store[key]; }
    // std::out_of_range for a missing key.
    const std::string& at(const std::string& key) const { return _store.at(key); }
    // Both insert a missing key with an empty value.
    int get_int(const std::string& key);
    bool get_bool(const std::string& key);
    void unset(const std::string& key) { _store.erase(key); }

    iterator begin() const { return _store.begin(); }
    iterator end() const { return _store.end(); }

private:
    enum { OK = 0, EMPTY = 1, INVALID = 2 };

    static bool is_key_char(unsigned char c);
    static bool is_value_char(unsigned char c);
    static bool is_space(unsigned char c);
    int parse(const char* line, std::string& key, std::string& value) const;

    std::map<std::string, std::string> _store;
    bool _preserve = false;
};
