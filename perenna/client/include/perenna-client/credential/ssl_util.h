// The certificate a TLS server presents, fetched without verification (directly or through the HTTP proxy of the
// proxy settings) and parsed into the fields shown to a user who decides whether to trust it.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <string>

#include "perenna-client/protocol/connection_info.h"

struct CertificateInfo {
    std::string subject;
    std::string issuer;
    std::string expire_date;
    std::string public_key;
    std::string certificate;

    static Json::Value toJson(const CertificateInfo& info);
};

// Each wait of the fetch (TCP connect, proxy answer, handshake) ends after this long.
inline constexpr std::chrono::seconds kCertificateFetchWaitLimit{15};

// PEM text of the certificate that server:port presents; throws orvik::exception::Exception on every failure. Once
// `end`, the process's end as the HTTP sender reads it, is raised, a wait under way ends within a fraction of a second
// and none starts: the fetch then throws as a request the service's stop ended (Vyre::endedByStop).
std::string GetCertificate(const std::string& server, const ProxyInfo& proxy, const std::string& port,
                           std::chrono::milliseconds waitLimit = kCertificateFetchWaitLimit,
                           const std::atomic<bool>* end = nullptr);
// An empty text gives an all-empty record; throws orvik::exception::Exception on every failure.
CertificateInfo ParseCertificate(const std::string& pem);
