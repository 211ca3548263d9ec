#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

// The mount table and device sizes come from the utilities (agentbackuputils::getMountPath,
// getBlockDeviceSize); these are the plug-in's own file helpers.
namespace zelmsnap {

bool isFileExists(const std::string& path);
// Creates every missing directory of the path with mode 0755; -1 with errno.
int makeDirPath(const std::string& path);

// Opens a folder only root may change, never through a link: a directory of root that group and others
// cannot write (tightened to `mode` when it is more open). An invalid descriptor with errno, EPERM for a folder of
// another kind.
agentbackuputils::UniqueFd openRootFolder(const std::string& path, mode_t mode);

// Opens `name` of `folder` for reading, never through a link and never waiting on a FIFO: a regular file of
// root with one link and a size from `min_size` to `max_size`. An invalid descriptor with errno, EPERM for a
// file of another kind; `size` gets the file's size.
agentbackuputils::UniqueFd openRootFile(int folder, const std::string& name, uint64_t min_size, uint64_t max_size,
                                        uint64_t& size);

} // namespace zelmsnap
