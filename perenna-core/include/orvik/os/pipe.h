// Raw pipe calls under the kit's names: no retry, no exception; results and errno as the system's.
#pragma once

#include <cstddef>

namespace orvik::os::pipe {

int create(int* pipefd);
int read(int fd, void* buf, size_t sizeBuf);
int write(int fd, const void* buf, size_t sizeBuf);
int close(int fd);

} // namespace orvik::os::pipe
