// Helpers for test programs: connecting to a server that is still starting, comparing files,
// writing random files and locating Docker volumes. No program of the system calls them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "orvik/path.h"
#include "orvik/profiling/interrupt_instruction.h"
#include "orvik/socket/socket_client.h"

namespace orvik::test {

class SocketClientUtil {
public:
    // Up to 501 attempts 1 ms apart while the server refuses or its socket file is missing
    // (Disconnect); the last such error, or any other at once, reaches the caller.
    static void TryToConnect(SocketClientBase& client, ConvertEndian convertEndian);
};

// Both files exist and hold the same bytes.
bool isFileContentIdentical(const Path& first, const Path& second);
// New files (an existing path is refused) of `size` random alphanumeric characters or bytes.
void generateRandomFile(const Path& path, size_t size);
void generateRandomBlobFile(const Path& path, size_t size);
// Where the data of Docker volume `volume` is seen from this container; with `container`, the
// volume must be mounted in it ("/bin/docker container inspect").
Path getDockerVolumePath(const std::optional<std::string>& container, const std::string& volume);

} // namespace orvik::test
