#include "path_expand/recovery_map.h"

#include <json/value.h>

#include <map>
#include <mutex>
#include <utility>

#include "orvik/env_settings.h"
#include "orvik/fmt/json.h"
#include "orvik/path.h"

namespace DedupEngine {

namespace {

// Maps of the paths used in this process, by the path's text.
struct MapCache {
    // Guards the maps; files are read without it.
    std::mutex lock;
    std::map<std::string, RecoveryMap> maps;
};

MapCache& mapCache()
{
    static MapCache cache;
    return cache;
}

} // namespace

RecoveryMap::RecoveryMap(std::string activeAccount, std::vector<std::string> archivedAccount)
    : _activeAccount(std::move(activeAccount)), _archivedAccount(std::move(archivedAccount))
{}

RecoveryMap RecoveryMap::LoadMap(const orvik::Path& path)
{
    MapCache& cache = mapCache();
    const std::string key = path.str();
    {
        std::lock_guard guard(cache.lock);
        if (const auto found = cache.maps.find(key); found != cache.maps.end()) {
            return found->second;
        }
    }
    // The file is read without the lock; a racing loader's result is simply replaced.
    RecoveryMap loaded = LoadMapFromFile(path);
    std::lock_guard guard(cache.lock);
    return cache.maps.insert_or_assign(key, std::move(loaded)).first->second;
}

RecoveryMap RecoveryMap::LoadMapFromFile(const orvik::Path& path)
{
    if (!path.exists()) {
        return RecoveryMap(orvik::getDefaultAccount(), {});
    }
    const Json::Value json = orvik::fmt::jsonLoad(path);
    std::string active = orvik::fmt::as_string(json, ActiveAccountKey);
    std::vector<std::string> archived;
    for (const Json::Value& account : orvik::fmt::get_array_member(json, ArchivedAccountKey)) {
        archived.push_back(orvik::fmt::as_string(account));
    }
    return RecoveryMap(std::move(active), std::move(archived));
}

Json::Value RecoveryMap::Serialize(const std::string& activeAccount, const std::vector<std::string>& archivedAccounts)
{
    Json::Value json(Json::objectValue);
    json[ActiveAccountKey] = activeAccount;
    Json::Value& archived = json[ArchivedAccountKey] = Json::Value(Json::arrayValue);
    for (const std::string& account : archivedAccounts) {
        archived.append(account);
    }
    return json;
}

void RecoveryMap::saveMap(const orvik::Path& path) const
{
    orvik::fmt::jsonDump(path, Serialize(_activeAccount, _archivedAccount));
    MapCache& cache = mapCache();
    std::lock_guard guard(cache.lock);
    cache.maps.insert_or_assign(path.str(), *this);
}

void RecoveryMap::setNewActiveAccount(const std::string& account)
{
    _archivedAccount.push_back(_activeAccount);
    _activeAccount = account;
}

std::vector<std::string> RecoveryMap::getAllAccounts() const
{
    std::vector<std::string> accounts{_activeAccount};
    accounts.insert(accounts.end(), _archivedAccount.begin(), _archivedAccount.end());
    return accounts;
}

std::string RecoveryMap::toStr() const
{
    return orvik::fmt::to_string(Serialize(_activeAccount, _archivedAccount));
}

} // namespace DedupEngine
