/*
 * Builds a tree of timed regions from paired start and stop calls and renders it as JSON or as an
 * HTML page. start looks its name up among the children of the region on top of callStack, or in
 * root when the stack is empty, and pushes the node; stop must name that top node, adds the
 * elapsed time and pops it. The same name under two parents therefore gets two nodes. Both dumps
 * walk down from root, and a region still open shows only the time of its finished entries.
 */
#include "profiling/call_graph_profiler.h"

#include <fcntl.h>
#include <json/writer.h>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik::profiling {
namespace {

// The page carries its own renderer: nothing is fetched from another host.
constexpr const char* HtmlHead = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
.node { cursor: pointer; }
.node circle { fill: #fff; stroke: steelblue; stroke-width: 3px; }
.node text { font: 12px sans-serif; }
.link { fill: none; stroke: #ccc; stroke-width: 2px; }
#tree-container ul { list-style: none; padding-left: 1.5em; margin: 0; }
#tree-container li { font: 12px sans-serif; margin: 2px 0; }
.marker { display: inline-block; width: 10px; height: 10px; margin-right: 6px; border-radius: 50%;
          border: 3px solid steelblue; background: #fff; vertical-align: middle; }
.collapsed > .marker { background: lightsteelblue; }
.collapsed > ul { display: none; }
</style>
</head>
<body>
<div id="tree-container" style="width: 1600px; height: 800px; overflow: auto; border: 1px solid lightgrey;"></div>
<script>
var treeData = )";

// Follows the JSON that dumpHtml puts between the two constants, so it has to open with the
// semicolon that ends the treeData assignment. A node without a time, such as the outer root, is
// labelled with its name alone.
constexpr const char* HtmlTail = R"(;
function addNode(parent, node) {
  var item = document.createElement('li');
  item.className = 'node';
  var marker = document.createElement('span');
  marker.className = 'marker';
  var label = document.createElement('span');
  label.textContent = node.name + (node.time === undefined ? ''
      : ' (Time: ' + node.time + 'ms, Calls: ' + node.callCount + ')');
  item.appendChild(marker);
  item.appendChild(label);
  var children = node.children || [];
  if (children.length > 0) {
    var list = document.createElement('ul');
    children.forEach(function (child) { addNode(list, child); });
    item.appendChild(list);
    label.onclick = marker.onclick = function (event) {
      event.stopPropagation();
      item.classList.toggle('collapsed');
    };
  }
  parent.appendChild(item);
}
var treeList = document.createElement('ul');
addNode(treeList, treeData);
document.getElementById('tree-container').appendChild(treeList);
</script>
</body>
</html>
)";

Json::Value convert_node_to_directory_json(const Node& node)
{
    Json::Value json(Json::objectValue);
    json["name"] = node.name;
    json["time"] = node.time;
    json["callCount"] = Json::UInt(node.callCount);
    json["children"] = Json::Value(Json::arrayValue);
    // The map is unordered, so siblings have no fixed order in the page.
    for (const auto& [name, child] : node.children) {
        json["children"].append(convert_node_to_directory_json(*child));
    }
    return json;
}

} // namespace

void CallGraphProfilerImpl::insertNodeToJson(std::shared_ptr<Node> node, Json::Value& parent) const
{
    Json::Value& json = parent[node->name];
    json["time"] = node->time;
    json["callCount"] = Json::UInt(node->callCount);
    for (const auto& [name, child] : node->children) {
        insertNodeToJson(child, json);
    }
}

CallGraphProfiler::CallGraphProfiler(bool isEnable) : _pImpl(std::make_unique<CallGraphProfilerImpl>(isEnable)) {}

CallGraphProfiler::~CallGraphProfiler() = default;

CallGraphProfiler& CallGraphProfiler::getInstance()
{
    static CallGraphProfiler instance(true);
    return instance;
}

void CallGraphProfiler::start(const std::string& name)
{
    if (!_pImpl->isEnable) {
        return;
    }
    auto& parent = _pImpl->callStack.empty() ? _pImpl->root : _pImpl->callStack.top()->children;
    // Indexing adds a null pointer for a name not yet seen under this parent, which leads to the
    // branch that creates the node.
    auto& node = parent[name];
    if (node) {
        // A new Node already has a callCount of 1, so only later starts add to it: three starts
        // give 1, 2, 3.
        ++node->callCount;
    } else {
        node = std::make_shared<Node>(name);
    }
    // Recursion does not end here: a second start of a while a is open looks among a's children
    // and makes a nested a.
    if (node->startTime) {
        ORVIK_THROW(exception::Exception, "CallGraphProfiler error: %s already started", name.c_str());
    }
    node->startTime = std::chrono::steady_clock::now();
    _pImpl->callStack.push(node);
}

void CallGraphProfiler::stop(const std::string& name)
{
    if (!_pImpl->isEnable) {
        return;
    }
    // The empty test comes first because top() on an empty stack is undefined. Regions close
    // innermost first: with a and then b open, stopping a throws and leaves both open.
    if (_pImpl->callStack.empty() || _pImpl->callStack.top()->name != name) {
        ORVIK_THROW(exception::Exception, "CallGraphProfiler error: No start time for %s", name.c_str());
    }
    Node& node = *_pImpl->callStack.top();
    if (!node.startTime) {
        ORVIK_THROW(exception::Exception, "CallGraphProfiler error: No start time for %s", name.c_str());
    }
    const auto elapsed = std::chrono::steady_clock::now() - *node.startTime;
    // The floating-point divisor keeps fractions of a millisecond: 1,500,000 ns adds 1.5.
    node.time += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000.0;
    node.startTime.reset();
    _pImpl->callStack.pop();
}

Json::Value CallGraphProfiler::dumpJson() const
{
    Json::Value json;
    for (const auto& [name, node] : _pImpl->root) {
        _pImpl->insertNodeToJson(node, json);
    }
    return json;
}

std::string CallGraphProfiler::dumpHtml() const
{
    Json::Value topLevel(Json::arrayValue);
    for (const auto& [name, node] : _pImpl->root) {
        topLevel.append(convert_node_to_directory_json(*node));
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return std::string(HtmlHead) + "{ \"name\": \"root\", \"children\": " + Json::writeString(compact, topLevel) +
           " }" + HtmlTail;
}

void CallGraphProfiler::dumpHtml(const Path& path) const
{
    // The page is complete before the file is opened with O_TRUNC, so a failure while rendering
    // does not cost the old content.
    const std::string page = dumpHtml();
    const ScopedFd file = ScopedFd::ownRegularFile(path, O_WRONLY | O_TRUNC, 0644);
    file.write(page.data(), page.size());
}

} // namespace orvik::profiling
