// Names of the disk-image files of a backup repository: [account "/" device "/" data "/"] object uuid part
// ["_{" sequence "}"] ".img". None of the name functions throws; a name that does not parse is logged and gives the
// fallback.
#pragma once

#include <cstdint>
#include <string>

namespace ImageHelper {

// The object uuid part; "" when the name does not parse.
std::string getImageUuid(const std::string& name);
// 0 when the name has no sequence, -1 when the name or the number does not parse.
int32_t getImageSequence(const std::string& name);
// The name without bucket prefix; the argument when it does not parse.
std::string getImageName(const std::string& name);
// The data uuid of the bucket prefix; "" without one.
std::string getDeviceIdentifier(const std::string& name);
// The same image's name with sequence `sequence` (none below 1), bucket prefix kept.
std::string replaceImageSequence(const std::string& name, int32_t sequence);

} // namespace ImageHelper
