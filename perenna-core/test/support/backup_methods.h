#pragma once

#include <string>

namespace core_test {

inline constexpr const char* CheckConnectionMethod = "/DedupEngine.Grpc.BackupService.V1.BackupHealth/CheckConnection";
inline constexpr const char* GreetingMethod = "/DedupEngine.Grpc.BackupService.V1.BackupHealth/Greeting";
inline constexpr const char* StatFileMethod = "/DedupEngine.Grpc.BackupService.V1.BackupFile/StatFile";
inline constexpr const char* GetFragmentationMethod = "/DedupEngine.Grpc.BackupService.V1.BackupFile/GetFragmentation";
inline constexpr const char* FindMissingFileMetaIdMethod =
    "/DedupEngine.Grpc.BackupService.V1.BackupFile/FindMissingFileMetaId";

inline std::string repoMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupRepo/" + rpc;
}

inline std::string jobQueueMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/" + rpc;
}

} // namespace core_test
