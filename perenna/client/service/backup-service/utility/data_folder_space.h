// Whether the service's data folder has room for its stores.
#pragma once

namespace DataFolderSpace {

// True when the file system of the data folder has less room than a commit of the stores takes.
bool isFull();

} // namespace DataFolderSpace
