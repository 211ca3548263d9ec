// The device key pair with which an agent identifies itself to the cloud service, and the
// signature of a request description made with its private key.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace VyreZelmora::Crypto {

// What is signed of one HTTP request. `additions` are the headers to sign, name to value, taken in
// ascending byte order of the names; the name "(body)" stands for the request body.
struct Message {
    std::string method;
    std::string host;
    std::string path;
    std::map<std::string, std::string> additions;
};

// A new RSA key pair (1024-bit modulus, public exponent 17) as (private key, public key): the DER
// encodings of the PKCS #1 RSAPrivateKey and RSAPublicKey structures, each in standard Base64 on
// one line.
std::pair<std::string, std::string> GenerateRSAKey();

// Signs `message` with RSASSA-PKCS1-v1_5 over SHA-256 and returns (header list, Base64 signature).
// The header list "(method) (host) (path) name..." tells the server how to rebuild the signed text.
// A private key that does not decode throws a std::exception carrying the decoder's reason.
std::pair<std::string, std::string> SignMessage(const std::string& privateKey, const Message& message);

} // namespace VyreZelmora::Crypto
