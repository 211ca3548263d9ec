// Which account is active now and which were active before it, oldest first: a small JSON file,
// loaded once per process and path into a process-wide cache, changed in memory and saved
// explicitly.
#pragma once

#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace orvik {
class Path;
}

namespace DedupEngine {

class RecoveryMap {
public:
    static constexpr const char* ActiveAccountKey = "active_account";
    static constexpr const char* ArchivedAccountKey = "archived_account";

    // The cached map of the path, read from the file on first use.
    static RecoveryMap LoadMap(const orvik::Path& path);
    // Without the cache. A missing file gives the default account and no archived one.
    static RecoveryMap LoadMapFromFile(const orvik::Path& path);
    static Json::Value Serialize(const std::string& activeAccount, const std::vector<std::string>& archivedAccounts);

    // Replaces the file as a whole and the path's cached map.
    void saveMap(const orvik::Path& path) const;
    // The active account joins the archived ones, even when it is set again.
    void setNewActiveAccount(const std::string& account);

    // The active account first, then the archived ones in order.
    std::vector<std::string> getAllAccounts() const;
    std::string getActiveAccount() const { return _activeAccount; }
    std::vector<std::string> getArchivedAccount() const { return _archivedAccount; }
    // The file's JSON text.
    std::string toStr() const;

private:
    RecoveryMap(std::string activeAccount, std::vector<std::string> archivedAccount);

    std::string _activeAccount;
    std::vector<std::string> _archivedAccount;
};

} // namespace DedupEngine
