#pragma once

#include <json/value.h>

#include <csignal>
#include <map>
#include <string>

// One action of the snapshot tool, registered by name when the program starts.
class Action {
public:
    explicit Action(std::string type);
    virtual ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    // Runs the action and prints its answer; 0, or -1 when standard output could not be moved
    // aside or restored (nothing is printed then).
    virtual int Handle(Json::Value& request, volatile sig_atomic_t* abort) = 0;
    std::string GetType() const { return _type; }

    static std::map<std::string, Action*>& GetHandlerMap();
    static void RegisterHandler(Action* action);
    static void UnregisterHandler(Action* action);
    // The action's result; throws InvalidArgument for a name that is not registered.
    static int dispatcher(const std::string& name, Json::Value& request, volatile sig_atomic_t* abort);
    // The registered names in ascending order, joined by ", ".
    static std::string getActionString();

private:
    std::string _type;
};
