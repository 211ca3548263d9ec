// "upload_debug": packs the log directory and copies of the two databases (secrets blanked) into "debug.tar" in
// the data directory and uploads it to the account's object storage under a per-device debug path, fetching fresh
// storage access when none is cached or the cached one is refused. What the service's stop ends (the login's
// certificate request, the storage token's request or a pause between its tries, the upload) ends the event: no
// error, nothing tried again.
#pragma once

#include <string>

#include "event-handlers/async_handler.h"
#include "orvik/transfer_agent/swift_info.h"
#include "perenna-client/protocol/connection_info.h"

namespace Helper {
class Zipper;
}

class UploadDebugHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
    // Throws the zipper's exceptions.
    static void packDebugFiles(const std::string& archivePath);
    // The directory's entries that are no directories; not recursive.
    static void addDirectoryFiles(Helper::Zipper& zipper, const std::string& directory);
    enum class Upload { Done, Failed, EndedByStop };
    // Failed is logged; an upload the service's stop ended is no failure (its one INFO line was logged where it ended).
    static Upload uploadDebugFile(const orvik::SwiftInfo& access, const ConnectionInfo& connection,
                                  const std::string& archivePath);
};
