#include "vyre-crypto-utils/request_signing.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "vyre-crypto-utils/trim.h"

namespace VyreZelmora::Crypto {

namespace {

constexpr unsigned int ModulusBits = 1024;
// The server expects this exponent on device keys.
constexpr long PublicExponent = 17;
constexpr const char* BodyName = "(body)";

std::string toBase64(CryptoPP::ByteQueue& der)
{
    std::string text;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), false);
    der.CopyTo(encoder);
    encoder.MessageEnd();
    return text;
}

CryptoPP::RSA::PrivateKey decodePrivateKey(const std::string& base64Text)
{
    CryptoPP::ByteQueue der;
    // The decoder skips bytes outside the Base64 alphabet.
    CryptoPP::StringSource(base64Text, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(der)));
    CryptoPP::RSA::PrivateKey key;
    key.BERDecodePrivateKey(der, false, der.MaxRetrievable());
    return key;
}

} // namespace

std::pair<std::string, std::string> GenerateRSAKey()
{
    CryptoPP::AutoSeededRandomPool rng(false, 32);
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.Initialize(rng, ModulusBits, CryptoPP::Integer(PublicExponent));
    const CryptoPP::RSA::PublicKey publicKey(privateKey);

    CryptoPP::ByteQueue privateDer;
    privateKey.DEREncodePrivateKey(privateDer);
    CryptoPP::ByteQueue publicDer;
    publicKey.DEREncodePublicKey(publicDer);
    return {toBase64(privateDer), toBase64(publicDer)};
}

std::pair<std::string, std::string> SignMessage(const std::string& privateKey, const Message& message)
{
    const CryptoPP::RSA::PrivateKey key = decodePrivateKey(privateKey);

    std::string headerList = "(method) (host) (path)";
    std::string signingText =
        Utils::trim(message.method) + " " + Utils::trim(message.host) + " " + Utils::trim(message.path);
    for (const auto& [name, value] : message.additions) {
        headerList += " " + name;
        signingText += " " + (name == BodyName ? value : Utils::trim(value));
    }

    // The private-key operation is blinded with random numbers; the signature itself is deterministic.
    CryptoPP::AutoSeededRandomPool rng;
    const CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key);
    std::string signature;
    CryptoPP::StringSource(signingText, true,
                           new CryptoPP::SignerFilter(
                               rng, signer, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(signature), false)));
    return {headerList, signature};
}

} // namespace VyreZelmora::Crypto
