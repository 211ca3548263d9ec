// The stage object of each stage type of a stream's chain.
#pragma once

#include <memory>

#include "zelmdedup-engine/module/module.h"

namespace DedupAgent {
class StreamState;
}

namespace DedupAgent::Worker {

// InvalidArgument for a type that is no stage of a chain (WRITE_DATA, MAX).
std::unique_ptr<Module> makeStage(ModuleType type, StreamState& stream);

} // namespace DedupAgent::Worker
