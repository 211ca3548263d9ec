// What the owner of an AgentUpdater hears of its attempts. Either callback may be empty; the service's updaters
// leave both so. The owned object is what the callbacks report into: it goes first, while the callbacks it may
// still call on its way out are alive, and the callbacks after it.
#pragma once

#include <functional>
#include <memory>

struct AgentUpdateCallbacks {
    class Receiver {
    public:
        virtual ~Receiver() = default;
    };

    AgentUpdateCallbacks() = default;
    AgentUpdateCallbacks(AgentUpdateCallbacks&&) = default;
    AgentUpdateCallbacks& operator=(AgentUpdateCallbacks&&) = default;
    ~AgentUpdateCallbacks() { receiver.reset(); }

    // After the updating state was set or cleared.
    std::function<void(bool updating)> updatingChanged;
    // After a failure of this kind was shown to the user as an activity entry.
    std::function<void(int kind)> failureShown;
    std::unique_ptr<Receiver> receiver;
};
