// The repository information file, loaded as either kind of repository.
#include "engine_image.h"
#include "orvik/dir_util.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"

using namespace DedupEngine;
using AgentRepoInfo = RepoInfo<orvik::AgentRepoType>;
using ServerRepoInfo = RepoInfo<orvik::ServerRepoType>;

// Makes the CRCs of a repository information image valid and loads the one file twice, first as an
// agent repository and then as a server one. An image of either kind therefore also meets the
// loader of the other kind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string image = engine_fuzz::bytesOf(data, size);
    engine_fuzz::fixJsonFileImage(image);
    const palisor::fuzz::ScratchDir dir;
    // The name has to be the one LoadRepoInfo opens in the directory, or neither load would see
    // the image.
    dir.write("repo_info", image);
    // This result is dropped so that the server load below runs as well; the target returns that
    // one's result. The flags are queried only on an object that has loaded.
    palisor::fuzz::runReader([&] {
        const AgentRepoInfo info = AgentRepoInfo::LoadRepoInfo(dir.path());
        info.isRepoCompressed();
        info.isRepoEncrypted();
    });
    return palisor::fuzz::runReader([&] {
        const ServerRepoInfo info = ServerRepoInfo::LoadRepoInfo(dir.path());
        info.isRepoCompressed();
        info.isRepoEncrypted();
    });
}

namespace {

// One seed for each kind of repository, the agent's created with the encrypt flag set and the
// server's with it clear, so both values are among the starting inputs.
std::vector<std::string> seeds()
{
    std::vector<std::string> seeds;
    {
        const palisor::fuzz::ScratchDir dir;
        AgentRepoInfo::CreateRepoInfo(
            dir.path(),
            RepoInfoArguments::CreateAgentRepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(true),
                                                            orvik::AgentRepoType::Device, false, DedupSource::Server),
            RepoInfoHeader::GenerateRepoUuid());
        seeds.push_back(orvik::readFile(AgentRepoInfo::GetRepoInfoPath(dir.path())));
    }
    {
        const palisor::fuzz::ScratchDir dir;
        ServerRepoInfo::CreateRepoInfo(
            dir.path(),
            RepoInfoArguments::CreateServerRepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(false),
                                                             orvik::ServerRepoType::Krm, true, false),
            RepoInfoHeader::GenerateRepoUuid());
        seeds.push_back(orvik::readFile(ServerRepoInfo::GetRepoInfoPath(dir.path())));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
