// A server of the appliance on its management service's port, at another loopback address, as the appliance serves
// its backup server beside its management service.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "palisor/testing/loopback_management_rest.h"

namespace palisor::testing {

template <class Server> struct ServerBesideManagement {
    std::unique_ptr<Server> server;
    // Goes first, so that no request reaches the server through it as the server goes.
    std::unique_ptr<LoopbackManagementRest> management;
};

// The management service on 127.0.0.1 at a port the system chooses free there, and `makeServer(port)` on that port of
// another address, where another program's socket may hold it (`makeServer` throws std::runtime_error then): then both
// go to another port. The services tried before stay until one fits, so that the system does not hand out their ports
// again.
template <class MakeServer, class Server = typename std::invoke_result_t<const MakeServer&, int>::element_type>
ServerBesideManagement<Server> serverBesideManagement(const MakeServer& makeServer)
{
    constexpr int Attempts = 64;
    std::vector<std::unique_ptr<LoopbackManagementRest>> tried;
    std::string failure;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        auto management = std::make_unique<LoopbackManagementRest>();
        try {
            std::unique_ptr<Server> server = makeServer(management->port());
            return {std::move(server), std::move(management)};
        } catch (const std::runtime_error& error) {
            failure = error.what();
            tried.push_back(std::move(management));
        }
    }
    throw std::runtime_error("no port is free for both the management service and the server beside it: " + failure);
}

} // namespace palisor::testing
