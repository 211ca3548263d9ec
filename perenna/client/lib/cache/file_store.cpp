#include <exception>

#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "perenna-client/cache/store.h"

namespace Cache {

namespace {

// The file may hold credentials.
constexpr mode_t kFileMode = 0600;

} // namespace

void FileStore::load(const std::string& path)
{
    _path = path;
    try {
        _document = orvik::fmt::jsonLoad(orvik::Path(path));
    } catch (const std::exception&) {
        // The reader's text may quote the file, which may hold credentials.
        ORVIK_LOG_ERROR("load failed: %s", path.c_str());
    }
}

int FileStore::set(const std::string& key, const std::string& value)
{
    _document[key] = value;
    orvik::fmt::jsonDump(orvik::Path(_path), _document, kFileMode);
    return 0;
}

int FileStore::get(const std::string& key, std::string& value)
{
    value.clear();
    if (!_document.isObject() || !_document.isMember(key)) {
        return -1;
    }
    value = _document[key].asString();
    return 0;
}

} // namespace Cache
