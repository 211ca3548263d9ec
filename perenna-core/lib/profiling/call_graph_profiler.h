// Time spent in named, nested code regions, as a tree per parent region. No locks: one call stack
// for the whole process, so callers on several threads serialise their calls themselves.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stack>
#include <string>
#include <unordered_map>

#include "orvik/path.h"

namespace orvik::profiling {

struct Node {
    explicit Node(std::string name) : name(std::move(name)) {}

    std::string name;
    double time = 0;        // milliseconds over all closed entries
    uint32_t callCount = 1; // starts
    std::optional<std::chrono::steady_clock::time_point> startTime;
    std::unordered_map<std::string, std::shared_ptr<Node>> children;
};

struct CallGraphProfilerImpl {
    explicit CallGraphProfilerImpl(bool enable) : isEnable(enable) {}

    // Writes the node and its subtree under the node's name into `parent`.
    void insertNodeToJson(std::shared_ptr<Node> node, Json::Value& parent) const;

    const bool isEnable;
    std::unordered_map<std::string, std::shared_ptr<Node>> root;
    std::stack<std::shared_ptr<Node>> callStack;
};

class CallGraphProfiler {
public:
    explicit CallGraphProfiler(bool isEnable);
    ~CallGraphProfiler();
    CallGraphProfiler(const CallGraphProfiler&) = delete;
    CallGraphProfiler& operator=(const CallGraphProfiler&) = delete;

    static CallGraphProfiler& getInstance();

    void start(const std::string& name);
    // Closes the innermost open region, which must be `name`.
    void stop(const std::string& name);

    // {name: {"time", "callCount", child name: {...}}}; null without regions.
    Json::Value dumpJson() const;
    // A self-contained page that shows the tree collapsibly.
    std::string dumpHtml() const;
    void dumpHtml(const Path& path) const;

private:
    std::unique_ptr<CallGraphProfilerImpl> _pImpl;
};

} // namespace orvik::profiling
