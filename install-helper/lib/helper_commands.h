// The commands of the install helper, chosen by the first argument.
#pragma once

#include <string>
#include <vector>

struct Command {
    std::string word;
    void (*handler)(int argc, char** argv);
};

// resume, uninstall and autologin, in this order.
const std::vector<Command>& commands();

void resume_notify(int argc, char** argv);
void uninstall(int argc, char** argv);

// Runs the command named by argv[1] (exact match) with the arguments after it; nothing for another word.
void runHelper(int argc, char** argv);
