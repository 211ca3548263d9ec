// Error classes of the management-server API client, under one base per namespace. Their full class names are the
// "name" of the JSON error record and what the retry classifiers compare; keep their spelling.
#pragma once

#include "orvik/exception/declare.h"

// clang-format off
namespace Vyre::Http {
ORVIK_DECLARE_EXCEPTION(Exception, ::orvik::exception::Exception)
ORVIK_DECLARE_EXCEPTION(BadRequest, Exception)
ORVIK_DECLARE_EXCEPTION(Unauthorized, Exception)
ORVIK_DECLARE_EXCEPTION(Forbidden, Exception)
ORVIK_DECLARE_EXCEPTION(NotFound, Exception)
ORVIK_DECLARE_EXCEPTION(MethodNotAllow, Exception)
ORVIK_DECLARE_EXCEPTION(RequestTimeout, Exception)
ORVIK_DECLARE_EXCEPTION(Conflict, Exception)
ORVIK_DECLARE_EXCEPTION(ProxyAuthRequired, Exception)
ORVIK_DECLARE_EXCEPTION(UpgradeRequired, Exception)
ORVIK_DECLARE_EXCEPTION(InternalServerError, Exception)
ORVIK_DECLARE_EXCEPTION(NotImplement, Exception)
ORVIK_DECLARE_EXCEPTION(BadGateway, Exception)
ORVIK_DECLARE_EXCEPTION(ServiceUnavailable, Exception)
ORVIK_DECLARE_EXCEPTION(GatewayTimeout, Exception)
ORVIK_DECLARE_EXCEPTION(ResponseError, Exception)
ORVIK_DECLARE_EXCEPTION(ConnectionError, Exception)
ORVIK_DECLARE_EXCEPTION(OperationTimedout, Exception)
ORVIK_DECLARE_EXCEPTION(VerifyPeerCertificate, Exception)
} // namespace Vyre::Http

namespace Vyre::Agent {
ORVIK_DECLARE_EXCEPTION(Exception, ::orvik::exception::Exception)
ORVIK_DECLARE_EXCEPTION(TokenNotFound, Exception)
ORVIK_DECLARE_EXCEPTION(ClientVersionTooLow, Exception)
ORVIK_DECLARE_EXCEPTION(ServerVersionTooLow, Exception)
ORVIK_DECLARE_EXCEPTION(DeviceRemoved, Exception)
ORVIK_DECLARE_EXCEPTION(PlanDistroForbidden, Exception)
ORVIK_DECLARE_EXCEPTION(ProjectNotFound, Exception)
ORVIK_DECLARE_EXCEPTION(RunningTaskNotFound, Exception)
ORVIK_DECLARE_EXCEPTION(NoDefaultPolicy, Exception)
ORVIK_DECLARE_EXCEPTION(InvalidPlanTask, Exception)
ORVIK_DECLARE_EXCEPTION(ServerUnderMaintenance, Exception)
ORVIK_DECLARE_EXCEPTION(ServerDiskFull, Exception)
ORVIK_DECLARE_EXCEPTION(NotLeaderController, Exception)
ORVIK_DECLARE_EXCEPTION(StorageKeyPairNotFound, Exception)
ORVIK_DECLARE_EXCEPTION(SecureTokenAccessFailed, Exception)
ORVIK_DECLARE_EXCEPTION(RetryEventLater, Exception)
ORVIK_DECLARE_EXCEPTION(InternalError, Exception)
ORVIK_DECLARE_EXCEPTION(ServiceAbort, Exception)
ORVIK_DECLARE_EXCEPTION(ServiceRestart, Exception)
ORVIK_DECLARE_EXCEPTION(ServiceAbnormallyExit, Exception)
ORVIK_DECLARE_EXCEPTION(StopConditionMet, Exception)
ORVIK_DECLARE_EXCEPTION(NoMemory, Exception)
ORVIK_DECLARE_EXCEPTION(SnapshotFailed, Exception)
ORVIK_DECLARE_EXCEPTION(SnapshotNoEnoughSpace, Exception)
ORVIK_DECLARE_EXCEPTION(SnapshotNoFoundToRename, Exception)
ORVIK_DECLARE_EXCEPTION(RemapSnapshotFail, Exception)
ORVIK_DECLARE_EXCEPTION(RemapVolumeFail, Exception)
ORVIK_DECLARE_EXCEPTION(VolumeOrFileCorrupt, Exception)
ORVIK_DECLARE_EXCEPTION(NoCustomeVolumeMatch, Exception)
ORVIK_DECLARE_EXCEPTION(NoFullDiskAccess, Exception)
ORVIK_DECLARE_EXCEPTION(HfsNotMount, Exception)
ORVIK_DECLARE_EXCEPTION(KextInitFailed, Exception)
} // namespace Vyre::Agent

namespace Vyre::Authentication {
ORVIK_DECLARE_EXCEPTION(Exception, ::orvik::exception::Exception)
ORVIK_DECLARE_EXCEPTION(TimeSkew, Exception)
ORVIK_DECLARE_EXCEPTION(RoleInvalid, Exception)
ORVIK_DECLARE_EXCEPTION(PlanInvalid, Exception)
ORVIK_DECLARE_EXCEPTION(PlanInvalidActive, PlanInvalid)
ORVIK_DECLARE_EXCEPTION(PlanInvalidRead, PlanInvalid)
ORVIK_DECLARE_EXCEPTION(PlanInvalidView, PlanInvalid)
} // namespace Vyre::Authentication

namespace Vyre::Recovery {
ORVIK_DECLARE_EXCEPTION(Exception, ::orvik::exception::Exception)
ORVIK_DECLARE_EXCEPTION(RestoreError, Exception)
ORVIK_DECLARE_EXCEPTION(RestoreCancel, Exception)
ORVIK_DECLARE_EXCEPTION(InternalError, Exception)
ORVIK_DECLARE_EXCEPTION(StopConditionMet, Exception)
ORVIK_DECLARE_EXCEPTION(VersionWriteLock, Exception)
} // namespace Vyre::Recovery
// clang-format on
