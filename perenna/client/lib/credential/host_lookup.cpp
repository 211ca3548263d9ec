#include "credential/host_lookup.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

constexpr std::chrono::milliseconds kLook{100};

// One lookup's request, held by its asker and by the resolver's notice of its end, whichever lets go last frees it:
// an asker that walks away leaves it to the resolver.
struct Lookup {
    Lookup(std::string hostName, std::string portText) : host(std::move(hostName)), port(std::move(portText))
    {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        request.ar_name = host.c_str();
        request.ar_service = port.c_str();
        request.ar_request = &hints;
    }
    ~Lookup()
    {
        if (request.ar_result != nullptr) {
            freeaddrinfo(request.ar_result);
        }
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    const std::string host;
    const std::string port;
    addrinfo hints{};
    gaicb request{};
};

void lookupEnded(sigval value)
{
    delete static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr);
}

std::string connectText(const addrinfo& entry)
{
    char address[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getnameinfo(entry.ai_addr, entry.ai_addrlen, address, sizeof address, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "";
    }
    return entry.ai_family == AF_INET6 ? "[" + std::string(address) + "]:" + port : std::string(address) + ":" + port;
}

} // namespace

std::vector<std::string> lookUpHost(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                                    const std::function<void()>& checkEnd)
{
    const auto lookup = std::make_shared<Lookup>(host, port);
    sigevent notice{};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = &lookupEnded;
    auto* resolverShare = new std::shared_ptr<Lookup>(lookup);
    notice.sigev_value.sival_ptr = resolverShare;
    gaicb* requests[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, &notice) != 0) {
        delete resolverShare;
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (gai_error(&lookup->request) == EAI_INPROGRESS) {
        checkEnd();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        const auto wait = std::min(left, kLook);
        const timespec timeout{static_cast<time_t>(wait.count() / 1000),
                               static_cast<long>((wait.count() % 1000) * 1000000)};
        const gaicb* const pending[] = {&lookup->request};
        gai_suspend(pending, 1, &timeout);
    }
    checkEnd();
    std::vector<std::string> addresses;
    if (gai_error(&lookup->request) == 0) {
        for (const addrinfo* entry = lookup->request.ar_result; entry != nullptr; entry = entry->ai_next) {
            if (std::string text = connectText(*entry); !text.empty()) {
                addresses.push_back(std::move(text));
            }
        }
    }
    return addresses;
}
