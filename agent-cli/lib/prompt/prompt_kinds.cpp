/*
 * Maps a question's kind to UI text ids through two independent switches, so a kind may have a
 * question, a repeat text, both or neither.
 */
#include "prompt/prompt_kinds.h"

namespace prompt {

int questionTextId(int kind)
{
    switch (kind) {
    case kServerAddress:
        return 119;
    case kConnectKey:
        return 352;
    case kAuthenticate:
        return 477;
    case kBackupNow:
        return 134;
    default:
        return -1;
    }
}

int retryTextId(int kind)
{
    switch (kind) {
    case kAuthenticate:
        return 475;
    case kCertificate:
        return 230;
    default:
        return -1;
    }
}

} // namespace prompt
