#include "secret_options.h"

#include <cstring>
#include <string>

#include "agent-backup-utils/utils/argument-parser.h"

namespace {

const std::string kShortSecret = "-k";
const std::string kLongSecrets[] = {"--connect-key", "--proxy-password"};

void overwrite(char* text)
{
    std::memset(text, 'x', std::strlen(text));
}

} // namespace

void hideSecretOptionValues(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // The parser takes the next word as the value unless it reads as an option; "--name=" with nothing after
        // the "=" counts as "--name".
        bool valueFollows = word == kShortSecret;
        for (const std::string& option : kLongSecrets) {
            if (word == option || word == option + "=") {
                valueFollows = true;
            } else if (word.rfind(option + "=", 0) == 0) {
                overwrite(argv[i] + option.size() + 1);
            }
        }
        if (valueFollows && i + 1 < argc && !agentbackuputils::isOptionToken(argv[i + 1])) {
            overwrite(argv[++i]);
        }
    }
}
