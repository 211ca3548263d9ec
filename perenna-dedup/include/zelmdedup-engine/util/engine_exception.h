// The repository engine's own error classes. They add no data, only a type callers can catch;
// throwDedupFromJson rebuilds them by name from an error record received from another process.
#pragma once

#include <json/value.h>

#include "orvik/exception/declare.h"
#include "orvik/exception/exception"

// Every engine class with its base, in the order throwDedupFromJson matches names.
// clang-format off
#define ZELM_DEDUP_EXCEPTIONS(X) \
    X(DedupException, ::orvik::exception::Exception) \
    X(DataNotExist, DedupException) \
    X(NotSupportOlderVersion, DedupException) \
    X(NotSupportNewerVersion, DedupException) \
    X(NeedRollback, DedupException) \
    X(NeedUpgrade, DedupException) \
    X(NeedRebuild, DedupException) \
    X(NeedCheckpoint, DedupException) \
    X(Canceled, DedupException) \
    X(WriteOverSize, DedupException) \
    X(CryptoFail, DedupException) \
    X(WriteBufferFull, DedupException) \
    X(CheckpointPending, DedupException) \
    X(ResourceOccupied, DedupException) \
    X(FailedConnect, DedupException) \
    X(ServerBusy, DedupException) \
    X(ServerBusyWrite, ServerBusy) \
    X(ServerBusyUnlink, ServerBusy) \
    X(ServerBusyUpgrade, ServerBusy) \
    X(ServerBusyIntegrityCheck, ServerBusy) \
    X(ServerBusyRollback, ServerBusy) \
    X(ServerBusyCheckPoint, ServerBusy) \
    X(ServerBusyCancel, ServerBusy) \
    X(InvalidStream, DedupException) \
    X(SkipAction, DedupException)
// clang-format on

namespace orvik::exception::DedupEngine {

ZELM_DEDUP_EXCEPTIONS(ORVIK_DECLARE_EXCEPTION)

// Throws the engine class the record names, with the record's code, parameters and message;
// a record without a name gives the base class, any other name goes to the kit's own mapping.
[[noreturn]] void throwDedupFromJson(const Json::Value& record);

} // namespace orvik::exception::DedupEngine
