// Depth-first walk of a directory tree that hands every path, relative to the root, to a handler; each directory
// comes before its entries. Entries are typed by the listing alone: a link is never followed.
#pragma once

#include <string>
#include <vector>

class TraverseHandler {
public:
    // `relative` is "" for the root, else "/" and the path below it. 0, or -1 to end the directory being read.
    virtual int visit(const std::string& relative) = 0;
    virtual bool isExcluded(const std::string& relative) = 0;

protected:
    ~TraverseHandler() = default;

    // Without a trailing slash.
    std::string _root;
};

// Skips the listed relative paths (exact matches).
class TraverseWithExceptionPathHandler : public TraverseHandler {
public:
    bool isExcluded(const std::string& relative) override;

protected:
    ~TraverseWithExceptionPathHandler() = default;

    std::vector<std::string> _excluded;
};

// Collects the visited paths into a list of the caller.
class PathTraverser : public TraverseWithExceptionPathHandler {
public:
    void setRoot(const std::string& root) { _root = root; }
    void setResultList(std::vector<std::string>* list) { _result = list; }
    // 0, or -1 when the root is missing, cannot be examined or listed, or its visit failed. The list is appended
    // to in visiting order.
    int traverse();

    int visit(const std::string& relative) override;

private:
    int traversePath(const std::string& relative);

    std::vector<std::string>* _result = nullptr;
};
