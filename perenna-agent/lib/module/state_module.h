// A stage that reaches its stream's state and, through it, the worker's engine state.
#pragma once

#include "module/engine_state.h"
#include "module/stream_state.h"
#include "zelmdedup-engine/module/module.h"

namespace DedupAgent {

class StateModule : public Module {
public:
    StateModule(ModuleType type, StreamState& streamState) : Module(type), _sState(streamState) {}

protected:
    StreamState& _SS() const { return _sState; }
    const EngineState& _ES() const { return _sState.ES(); }
    EngineState& _getMutableEs() const { return _sState.mutableES(); }

private:
    StreamState& _sState;
};

} // namespace DedupAgent
