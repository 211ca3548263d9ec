#include <agent-backup-utils/crypto-util.h>

#include <mutex>

namespace agentbackuputils::Crypto {

namespace {

std::string fromHex(const char* hex)
{
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return c - 'A' + 10;
    };
    std::string bytes;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        bytes += static_cast<char>((nibble(p[0]) << 4) | nibble(p[1]));
    }
    return bytes;
}

std::mutex& materialLock()
{
    // Guards the process-wide cipher material.
    static std::mutex lock;
    return lock;
}

CipherMaterial& current()
{
    // The defaults come from the build settings, not from this file.
    static CipherMaterial material{fromHex(AGENT_BACKUP_BLOWFISH_KEY), fromHex(AGENT_BACKUP_BLOWFISH_IV),
                                   fromHex(AGENT_BACKUP_TWOFISH_KEY), fromHex(AGENT_BACKUP_TWOFISH_IV)};
    return material;
}

} // namespace

CipherMaterial getCipherMaterial()
{
    std::lock_guard<std::mutex> guard(materialLock());
    return current();
}

bool setCipherMaterial(const CipherMaterial& material)
{
    if (material.blowfishKey.size() != 4 || material.blowfishIv.size() != 8 || material.twofishKey.size() != 16 ||
        material.twofishIv.size() != 16) {
        return false;
    }
    std::lock_guard<std::mutex> guard(materialLock());
    current() = material;
    return true;
}

} // namespace agentbackuputils::Crypto
