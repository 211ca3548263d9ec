// The I/O helper over local files that the rebuilders read the repositories through.
#pragma once

#include <memory>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupAgent {

inline std::shared_ptr<DedupEngine::IoHelper> localRebuildIoHelper()
{
    return DedupEngine::IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                          DedupEngine::IoHelper::Mode::Default);
}

} // namespace DedupAgent
