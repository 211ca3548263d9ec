// Key-value stores behind the credential store and the key-value cache. Results: 0 success, negative failure.
#pragma once

#include <json/value.h>

#include <map>
#include <string>

namespace Cache {

class IStore {
public:
    virtual ~IStore() = default;
    virtual int set(const std::string& key, const std::string& value) = 0;
    // Empties `value` first.
    virtual int get(const std::string& key, std::string& value) = 0;
};

// A missing key is a failure of `get`. No lock of its own.
class MemoryStore : public IStore {
public:
    int set(const std::string& key, const std::string& value) override;
    int get(const std::string& key, std::string& value) override;

private:
    std::map<std::string, std::string> _values;
};

// One JSON object in a file, its members the keys; rewritten whole, mode 0600, by every `set`.
class FileStore : public IStore {
public:
    // Never fails outwards: an unreadable or malformed file is logged and the document kept as it was.
    void load(const std::string& path);
    // A write failure is thrown; the document then already holds the new value.
    int set(const std::string& key, const std::string& value) override;
    // A member that is not a string gives its text conversion (an array or object throws).
    int get(const std::string& key, std::string& value) override;

private:
    Json::Value _document;
    std::string _path;
};

} // namespace Cache
