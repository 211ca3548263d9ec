// A management-server refusal that no answer of the server is mapped to: an answer carrying the marker member stands
// for it, and the request layer raises the refusal's class in its place.
#pragma once

#include <string>
#include <utility>

#include "perenna-client/protocol/request_service.h"

namespace palisor::testing {

template <typename Refusal> class MarkedRefusal : public Vyre::Http::RequestServicePlugin {
public:
    explicit MarkedRefusal(std::string marker) : _marker(std::move(marker)) {}

    int afterResponse(const Vyre::Http::Request&, Vyre::Http::Response& response) override
    {
        if (response.data.isObject() && response.data.isMember(_marker)) {
            throw Refusal(_marker);
        }
        return 0;
    }

private:
    std::string _marker;
};

} // namespace palisor::testing
