#include "export/path_traverser.h"

#include <syslog.h>

#include <algorithm>

#include "perenna-client/file-op.h"

bool TraverseWithExceptionPathHandler::isExcluded(const std::string& relative)
{
    return std::find(_excluded.begin(), _excluded.end(), relative) != _excluded.end();
}

int PathTraverser::traverse()
{
    return traversePath("");
}

int PathTraverser::visit(const std::string& relative)
{
    if (_result == nullptr) {
        ::syslog(LOG_ERR, "TranverseDir before setting container");
        return -1;
    }
    _result->push_back(relative);
    return 0;
}

int PathTraverser::traversePath(const std::string& relative)
{
    const std::string full = _root + relative;
    FSFileInfo info;
    if (full.empty() || FSGetInfo(full, info) != 0 || !info.exists) {
        return -1;
    }
    if (info.type != FS_FILE_TYPE_DIRECTORY) {
        return visit(relative) != 0 ? -1 : 0;
    }
    FSDirHandle listing;
    if (FSOpenDir(full, 0, listing) != 0) {
        return -1;
    }
    if (visit(relative) != 0) {
        FSCloseDir(listing);
        return -1;
    }
    // Trouble below ends the reading of this directory only; what was visited stays.
    FSDirEntry entry;
    while (FSReadDir(listing, entry) == 1) {
        if (entry.name == "." || entry.name == "..") {
            continue;
        }
        const std::string child = relative + "/" + entry.name;
        if (isExcluded(child)) {
            continue;
        }
        const int result = entry.type == FS_FILE_TYPE_DIRECTORY ? traversePath(child) : visit(child);
        if (result != 0) {
            break;
        }
    }
    FSCloseDir(listing);
    return 0;
}
