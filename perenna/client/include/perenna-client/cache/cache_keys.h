// The keys of the credential store and of the key-value cache, one definition for the whole program.
#pragma once

namespace CacheKey {

// Credential store (encrypted).
inline constexpr const char* AccessToken = "id";
inline constexpr const char* PrivateKey = "private_key";
inline constexpr const char* RecoveryPassword = "pwd";

// Key-value cache (unchanged).
inline constexpr const char* Connection = "connection";
inline constexpr const char* ProxyInfo = "proxy_info";
inline constexpr const char* DeviceUuid = "device_uuid";
inline constexpr const char* DataPlanePublicKey = "dp_pub_key";
inline constexpr const char* DataPlaneIpList = "dp_ip_list";
inline constexpr const char* JwtToken = "jwt_token";
inline constexpr const char* Account = "account";
inline constexpr const char* NativeLogin = "native_login";
inline constexpr const char* MassDeploy = "mass_deploy";
inline constexpr const char* BackedUp = "backed_up";
inline constexpr const char* LastBackupTime = "last_backup_time";
inline constexpr const char* LastBackupStatus = "last_backup_status";
inline constexpr const char* ServerNextBackupTime = "server_next_backup_time";
inline constexpr const char* NextBackupTimeOffset = "next_backup_time_offset";
inline constexpr const char* TaskNextBackupInfo = "task_next_backup_info";
inline constexpr const char* Bandwidth = "bandwidth";
inline constexpr const char* LastBootTime = "last_boot_time";
inline constexpr const char* AbnormallyExitTimes = "abnormally_exit_times";
inline constexpr const char* AgentUpdateFailedTime = "agent_update_failed_time";
inline constexpr const char* AgentUpdateInfo = "agent_update_info";
inline constexpr const char* LastPanicTimestamp = "last_panic_timestamp";
inline constexpr const char* RecoveryLastStatus = "recovery_last_status";
inline constexpr const char* MainAccountId = "main_account_id";
inline constexpr const char* VyreServiceUrl = "VYRESERVICE_URL";
inline constexpr const char* UserInfo = "user_info";
inline constexpr const char* AllowUntrust = "allow_untrust";
inline constexpr const char* OvxAddress = "ovx_address";
inline constexpr const char* BackupServerAddress = "backup_server_address";
inline constexpr const char* CacheVolumeId = "cache_volume_id";
inline constexpr const char* CacheVolumeUuid = "cache_volume_uuid";
inline constexpr const char* CacheVolumeMountPath = "cache_volume_mount_path";
inline constexpr const char* PrefetchVolumeUuid = "prefetch_volume_uuid";

} // namespace CacheKey
