/*
 * Holds the parse results. An option's key in optional_arg marks it as set even when its value
 * list is empty, and collectArgs starts at 1 to leave out the program name.
 */
#include <agent-backup-utils/utils/argument-parser.h>

namespace agentbackuputils {

bool Argument::isSet(const std::string& name) const
{
    return optional_arg.count(name) != 0;
}

const std::vector<std::string>& Argument::getOptional(const std::string& name) const
{
    const auto found = optional_arg.find(name);
    return found == optional_arg.end() ? empty_vector : found->second;
}

void Argument::clear()
{
    positional_arg.clear();
    optional_arg.clear();
    command_name.clear();
}

std::vector<std::string> collectArgs(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

} // namespace agentbackuputils
