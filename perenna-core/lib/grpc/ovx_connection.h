#pragma once

#include "orvik/grpc/ovx_api.h"

namespace DedupEngine::Grpc {

// What a credential answer of the management service describes, and how to reach it. A DP
// connection is reached at the first of its endpoints that passes a health check.
StorageInfo getStorageInfo(const api::StorageCredInfo& cred);
ConnectionInfo get_connection_info(const api::GetCredResponse& response);
// The same plus the decrypted vault key of an encrypted connection.
ConnectionConfig get_connection_config(const api::GetCredResponse& response);

} // namespace DedupEngine::Grpc
