// The stored credential documents: the authentication info and the credential, destination and
// Entra ID documents nested in it, each read on its own as well.
#include "orvik/authinfo.h"
#include "palisor/fuzz/fuzz_target.h"

// The same bytes go to four readers, each in a runReader call of its own, so a rejection by one
// does not keep the others from running. A document that is no valid authentication info can still
// be a valid credential.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    palisor::fuzz::runReader([&] {
        const orvik::AuthInfo auth = orvik::AuthInfo::deserialize(text);
        auth.debugStr();
        // An accepted document is serialized and read once more, which takes the values of a
        // mutated input through the writer too.
        orvik::AuthInfo::deserialize(auth.serialize());
    });
    palisor::fuzz::runReader([&] { orvik::AuthCredential::deserialize(text).debugStr(); });
    palisor::fuzz::runReader([&] { orvik::AuthInfo::DestinationInfo::deserialize(text).debugStr(); });
    return palisor::fuzz::runReader([&] { orvik::AzureEntraId::deserialize(text).debugStr(); });
}

namespace {

std::vector<std::string> seeds()
{
    using orvik::AuthInfo;
    const orvik::AzureEntraId entra{"client", "tenant", orvik::AzureEntraId::Certificate{"public", "private"}};
    // One info for each way of signing in: an S3 key pair, an Azure certificate, an Azure
    // connection string and a local link key.
    const AuthInfo infos[] = {
        AuthInfo::createS3AuthInfo("account", "bucket", "eu-west-1", true, "access", "secret", "link",
                                   "s3.example.test", std::string("-----BEGIN CERTIFICATE-----\\nAA==\\n")),
        AuthInfo::createAzureAuthInfo("account", "storage", "container", entra, "link", "https://blob.example.test"),
        AuthInfo::createAzureConnStrAuthInfo("account", "storage", "container", "DefaultEndpointsProtocol=https",
                                             "link"),
        AuthInfo::createLocalAuthInfoWithLinkKey("account", "link"),
    };
    std::vector<std::string> seeds;
    // Each info yields three seeds, the whole document and its two nested ones, so that every
    // reader starts from valid input. With the Entra ID document below that makes 4 * 3 + 1 = 13.
    for (const AuthInfo& info : infos) {
        seeds.push_back(info.serialize());
        seeds.push_back(info.getAuthCredential().serialize());
        seeds.push_back(info.getDestinationInfo().serialize());
    }
    seeds.push_back(entra.serialize());
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
