// The signed statement of one release that the self-update checks before it runs an installer: which archive (its
// SHA-256), which build and which platform it is. It is a compact JSON object such as
// {"archive_sha256":"<64 hex digits>","build_number":"0819","platform_type":2}, signed as the exact bytes that
// arrive, so that an archive of one release cannot be passed off as another.
#pragma once

#include <string>

struct InstallerManifest {
    std::string archiveSha256; // 64 lower-case hexadecimal digits
    int buildNumber = 0;
    int platformType = 0;

    // False (logged) unless the text is such an object with every member of its type; the build number is
    // decimal text of at most 9 digits.
    static bool parse(const std::string& text, InstallerManifest& manifest);
};
