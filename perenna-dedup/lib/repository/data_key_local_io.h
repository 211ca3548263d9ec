// The writer and the reference queries read .drf files on local disk only.
#pragma once

#include <memory>

namespace DedupEngine {

class IoHelper;

std::shared_ptr<IoHelper> makeLocalKeyIoHelper();

} // namespace DedupEngine
