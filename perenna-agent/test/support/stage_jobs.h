/*
 * Gives stage tests an opened file to hang jobs on and a callback that takes over each job a stage
 * emits, keeping it and its next-stage number at the same index of two lists.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/module/module.h"

namespace agent_test {

inline constexpr uint64_t Block = 4096;

inline std::shared_ptr<DedupAgent::OpenedFile> openedFile(const std::string& path = "dir/a.img", uint64_t fileId = 7)
{
    return std::make_shared<DedupAgent::OpenedFile>(orvik::Path(path), orvik::Path(), fileId,
                                                    DedupEngine::FileExtraFlag(), DedupAgent::OpenedFile::Defragments{},
                                                    false);
}

// Every job a stage hands on, in order.
struct CapturedEmit {
    DedupAgent::Module::funcPushJob emit()
    {
        // Captures `this`, so the capture must outlive the callback and not move. The caller's
        // pointer is left null.
        return [this](std::unique_ptr<DedupAgent::Job>& job, int next) {
            nextStages.push_back(next);
            jobs.push_back(std::move(job));
        };
    }
    // Throws on an index out of range or a job of another class.
    template <typename JobClass> JobClass& at(size_t index) { return dynamic_cast<JobClass&>(*jobs.at(index)); }

    std::vector<std::unique_ptr<DedupAgent::Job>> jobs;
    std::vector<int> nextStages;
};

} // namespace agent_test
