// The repository types of servers and agents, and their names.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>

namespace orvik {

// Server and agent repository types share one number space, so a stored type byte also tells
// which side the repository belongs to.
using RepoTypeVal = uint8_t;

enum class ServerRepoType : RepoTypeVal {
    Vyre = 0,
    Ksl = 1,
    Krm = 2,
    S3 = 3,
    Azure = 10,
};

enum class AgentRepoType : RepoTypeVal {
    Device = 4,
    Copy = 5,
    SaasRetention = 6,
    M365 = 7,
    GW = 8,
    FS = 9,
};

class RepoTypeUtility {
public:
    enum class RepoType : RepoTypeVal {
        Vyre = 0,
        Ksl = 1,
        Krm = 2,
        S3 = 3,
        Device = 4,
        Copy = 5,
        SaasRetention = 6,
        M365 = 7,
        GW = 8,
        FS = 9,
        Azure = 10,
    };
    using RepoTypeVariant = std::variant<ServerRepoType, AgentRepoType>;

    // InvalidArgument for a value of neither set.
    static RepoTypeVariant GetRepoTypeVariant(RepoType value);
    static std::set<RepoType> GetAllServerRepoTypes() { return _AllServerRepoTypeSet; }
    static std::set<RepoType> GetAllAgentRepoTypes() { return _AllAgentRepoTypeSet; }

    static inline const std::set<RepoType> _AllServerRepoTypeSet{
        RepoType::Vyre, RepoType::Ksl, RepoType::Krm, RepoType::S3, RepoType::Azure,
    };
    static inline const std::set<RepoType> _AllAgentRepoTypeSet{
        RepoType::Device, RepoType::Copy, RepoType::SaasRetention, RepoType::M365, RepoType::GW, RepoType::FS,
    };
    static inline const std::map<RepoType, std::string> _RepoTypeToStrMap{
        {RepoType::Vyre, "Vyre"},   {RepoType::Ksl, "Ksl"},
        {RepoType::Krm, "Krm"},     {RepoType::S3, "S3"},
        {RepoType::Azure, "Azure"}, {RepoType::Device, "Device"},
        {RepoType::Copy, "Copy"},   {RepoType::SaasRetention, "SaasRetention"},
        {RepoType::M365, "M365"},   {RepoType::GW, "GW"},
        {RepoType::FS, "FS"},
    };
};

} // namespace orvik
