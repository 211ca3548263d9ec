#include "zelmdedup-engine/repository/file_moved.h"

#include "orvik/path.h"

namespace DedupEngine {

FileMoved::FileMoved(const orvik::Path& src, const orvik::Path& dst, MoveFile::ACTION act)
    : srcPath(src.str()), dstPath(dst.str()), action(act)
{
}

}  // namespace DedupEngine
