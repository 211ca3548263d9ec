// Object-metadata keys in the form each storage kind accepts.
#pragma once

#include <map>
#include <string>

#include "orvik/authinfo.h"

namespace DedupEngine::Remote {

using Metadata = std::map<std::string, std::string>;

// Azure takes no hyphen in the link-key metadata keys: these are swapped between their hyphen and
// underscore forms, both ways. Other kinds keep every key; a kind outside the enumeration throws.
std::string adaptCloudMetadataKey(const std::string& key, const orvik::AuthInfo::AuthType& authType);
Metadata adaptCloudMetadata(const Metadata& metadata, const orvik::AuthInfo::AuthType& authType);

} // namespace DedupEngine::Remote
