#include <agent-backup-utils/platform/device-info.h>

#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/credential_store_service.h"

int NoCipher::encrypt(const std::string& plain, std::string& out)
{
    out = plain;
    return 0;
}

int NoCipher::decrypt(const std::string& text, std::string& out)
{
    out = text;
    return 0;
}

int AESCipher::encrypt(const std::string& plain, std::string& out)
{
    out = aesEncryptWithKeyString(plain, _keyString);
    return out.empty() ? -1 : 0;
}

int AESCipher::decrypt(const std::string& text, std::string& out)
{
    out = aesDecryptWithKeyString(text, _keyString);
    return out.empty() ? -1 : 0;
}

int Base64BlowfishCipher::encrypt(const std::string& plain, std::string& out)
{
    blowfishEncryptToBase64(plain, out);
    return 0;
}

int Base64BlowfishCipher::decrypt(const std::string& text, std::string& out)
{
    blowfishDecryptFromBase64(text, out);
    return 0;
}

std::string getDeviceKeyString()
{
    return agentbackuputils::DeviceInfo::getInstance().getMachineId();
}
