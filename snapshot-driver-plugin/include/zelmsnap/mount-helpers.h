#pragma once

#include <string>

// The mount table and device sizes come from the utilities (agentbackuputils::getMountPath,
// getBlockDeviceSize); these are the plug-in's own file helpers.
namespace zelmsnap {

bool isFileExists(const std::string& path);
// Creates every missing directory of the path with mode 0755; -1 with errno.
int makeDirPath(const std::string& path);

} // namespace zelmsnap
