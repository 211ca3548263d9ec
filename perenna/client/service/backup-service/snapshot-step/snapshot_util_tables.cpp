// How the snapshot tool's log and error types meet the service's logs and exception classes.
#include <map>

#include "perenna-client/protocol/errors.h"
#include "snapshot-step/snapshot_util.h"

// No fixed offset links the two ranges: 7001 gives 7002, but 7006 gives 7037 and 7026 goes back to
// 7004. A new type therefore needs its own entry. Type 7021 has none and comes out as 1000.
int SnapshotUtil::toEventId(int logType)
{
    static const std::map<int, int> kEventIds = {
        {7001, 7002}, {7002, 7003}, {7003, 7005}, {7004, 7006}, {7005, 7007}, {7006, 7037}, {7007, 7068}, {7008, 7069},
        {7009, 7070}, {7010, 7071}, {7011, 7072}, {7012, 7073}, {7013, 7074}, {7014, 7075}, {7015, 7076}, {7016, 7083},
        {7017, 7084}, {7018, 7088}, {7019, 7117}, {7020, 7118}, {7022, 7133}, {7023, 7134}, {7024, 7135}, {7025, 7136},
        {7026, 7004}, {7027, 7105}, {7028, 7099}, {7029, 7140}, {7030, 7089},
    };
    const auto found = kEventIds.find(logType);
    return found == kEventIds.end() ? 1000 : found->second;
}

// Type 5 has no case, so like 0 or an unknown number it becomes the plain Vyre::Agent::Exception.
// The classes for 1, 2, 3 and 6 also stand by name in BackupContext's kStickyErrors; the one for 4
// does not.
std::unique_ptr<orvik::exception::Exception> SnapshotUtil::toException(const snapshot::BackupError& error)
{
    const std::string& text = error.exception_msg();
    switch (error.type()) {
    case 1:
        return std::make_unique<Vyre::Agent::NoCustomeVolumeMatch>(text);
    case 2:
        return std::make_unique<Vyre::Agent::SnapshotNoEnoughSpace>(text);
    case 3:
        return std::make_unique<Vyre::Agent::SnapshotFailed>(text);
    case 4:
        return std::make_unique<Vyre::Agent::RemapSnapshotFail>(text);
    case 6:
        return std::make_unique<Vyre::Agent::NoFullDiskAccess>(text);
    default:
        return std::make_unique<Vyre::Agent::Exception>(text);
    }
}
