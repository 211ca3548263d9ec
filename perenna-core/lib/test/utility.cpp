#include "test/utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/process/subprocess.h"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"

namespace orvik::test {
namespace {

constexpr size_t PieceSize = 1024 * 1024;
constexpr int ConnectAttempts = 501;
constexpr size_t DockerInspectSize = 8192;
const std::string RandomFileCharset = "0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

void generate_random_file_impl(const Path& path, size_t size, const std::function<std::string(size_t)>& generate)
{
    if (path.exists()) {
        ORVIK_THROW(exception::InvalidArgument, "file: %s already exists", path.c_str());
    }
    const ScopedFd file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    for (size_t written = 0; written < size;) {
        const std::string piece = generate(std::min(PieceSize, size - written));
        file.write(piece.data(), piece.size());
        written += piece.size();
    }
}

} // namespace

void SocketClientUtil::TryToConnect(SocketClientBase& client, ConvertEndian convertEndian)
{
    for (int attempt = 1;; ++attempt) {
        msleep(1);
        try {
            client.connect(convertEndian);
            return;
        } catch (const exception::Disconnect&) {
            if (attempt == ConnectAttempts) {
                throw;
            }
        }
    }
}

bool isFileContentIdentical(const Path& first, const Path& second)
{
    if (!first.exists() || !second.exists()) {
        return false;
    }
    const ScopedFd firstFile(first, O_RDONLY | O_CLOEXEC);
    const ScopedFd secondFile(second, O_RDONLY | O_CLOEXEC);
    uint64_t left = firstFile.getSize();
    if (left != secondFile.getSize()) {
        return false;
    }
    std::vector<char> firstPiece(PieceSize);
    std::vector<char> secondPiece(PieceSize);
    for (uint64_t offset = 0; left > 0;) {
        const size_t size = std::min<uint64_t>(PieceSize, left);
        firstFile.securePread(firstPiece.data(), size, offset);
        secondFile.securePread(secondPiece.data(), size, offset);
        if (!std::equal(firstPiece.begin(), firstPiece.begin() + size, secondPiece.begin())) {
            return false;
        }
        offset += size;
        left -= size;
    }
    return true;
}

void generateRandomFile(const Path& path, size_t size)
{
    generate_random_file_impl(path, size, [](size_t n) { return randomString(n, RandomFileCharset); });
}

void generateRandomBlobFile(const Path& path, size_t size)
{
    generate_random_file_impl(path, size, [](size_t n) { return randomBlob(n); });
}

Path getDockerVolumePath(const std::optional<std::string>& container, const std::string& volume)
{
    const Path hostPath = Path("/var/lib/docker/volumes").join(volume).join("_data");
    const char* mountRootValue = std::getenv("DOCKET_VOLUMES_PATH");
    const Path mountRoot(mountRootValue != nullptr ? mountRootValue : "/docker-volumes");
    const Path seenHere = Path(mountRoot).join(volume).join("_data");
    if (!container) {
        return seenHere;
    }
    if (volume.empty() || container->empty()) {
        ORVIK_THROW(exception::InvalidArgument, "Should not provide empty argument");
    }
    process::SubProcess inspect(
        {"/bin/docker", "container", "inspect", "-f", "{{ range .Mounts }}{{ .Source }};{{end}}", *container});
    const int output = inspect.pipe(false, true).second;
    // One read into a zero-filled text of fixed length: an entry not closed by ';' keeps the zeros.
    std::string text(DockerInspectSize, '\0');
    ssize_t got;
    do {
        got = ::read(output, text.data(), text.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        ORVIK_THROW(exception::Exception, "Cannot read docker container [%s] inspect", container->c_str());
    }
    for (const auto& entry : fmt::split(text, ";", true)) {
        if (entry == hostPath.str()) {
            return seenHere;
        }
    }
    ORVIK_THROW(exception::Exception, "Cannot find docker container [%s] with volume [%s]", container->c_str(),
                hostPath.c_str());
}

} // namespace orvik::test
