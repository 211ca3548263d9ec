// Questions on the terminal: one line of standard input per question, checked by the prompt's kind.
#pragma once

#include <json/value.h>

#include <map>
#include <string>

// Takes any line, the empty one too.
class Ask {
public:
    virtual ~Ask() = default;

    // Asks the question of `kind`; 0 when an answer was taken, -1 (error code 7) when the prompt failed.
    int ask(int kind);
    std::string answer() const { return _answer; }

protected:
    virtual int prepare(int kind);
    // Prints the question and reads the answer.
    virtual int show();
    virtual int validate();
    // Prints the repeat text and reads the next line; -1 when standard input has ended.
    virtual int showRetry();

    // One line of standard input without its newline; false at the end of input.
    bool readAnswer();

    bool _repeat = false;
    int _kind = 0;
    Json::Value _context;
    std::string _answer;
};

// Reads the answer with the terminal's echo off.
class PasswordAsk : public Ask {
protected:
    int show() override;
};

// Takes only the words of the kind's choices (any letter case); an empty line takes the default.
class SelectionAsk : public Ask {
public:
    void setContext(const Json::Value& context) { _context = context; }
    int choice() const { return _choice; }

protected:
    int prepare(int kind) override;
    int validate() override;

private:
    std::map<std::string, int> _choices;
    int _default = 0;
    int _choice = 0;
};
