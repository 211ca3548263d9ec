// Rebuilds the service's CA bundle at start: every certificate file under the host's CA directories, then the
// files added, each followed by one line feed. Linked directories, "private" directories, files holding a private
// key, binary files and whatever someone but root could have placed are left out; the new bundle replaces the old one
// only when it is complete, durably.
#pragma once

#include <array>
#include <string>
#include <vector>

class CertificateLoader {
public:
    explicit CertificateLoader(const std::string& bundlePath);

    void addAdditionalFile(const std::string& path);
    // 0, or -1 (logged) with the previous bundle left as it was.
    int load();

private:
    class Bundle;

    // A system directory (`topLevel`) is walked only when it and the directories above it are closed to everyone
    // but root; below it, each entry must be.
    int appendCertificateDirectory(const std::string& dir, Bundle& bundle, bool topLevel);
    int appendCertificateFile(const std::string& path, Bundle& bundle);
    void setError(const char* what, int error);

    std::array<char, 256> _error{};
    std::string _bundlePath;
    std::vector<std::string> _additionalFiles;
};
