// The I/O helper of a repository on the local file system.
#pragma once

#include <memory>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

inline std::shared_ptr<DedupEngine::IoHelper> localIo()
{
    return DedupEngine::IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                          DedupEngine::IoHelper::Mode::Default);
}
