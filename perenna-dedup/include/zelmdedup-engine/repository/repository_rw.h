// A repository that can be created and removed. Creation and removal of one root are serialised
// across processes by a lock file derived from the root; a repository counts as created once its
// marker file exists, which creation writes only after the subclass's step returned, so a creation
// that stopped half way is run again by the next call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zelmdedup-engine/repository/repository.h"

namespace DedupEngine {

namespace RepositoryRwFrame {
// Under the creation lock: false when the marker exists; else runs `create` and writes the marker.
bool lockedCreate(const Repository& repository, const std::function<void()>& create);
// Under the creation lock: runs `remove`, then deletes the marker when there is one.
void lockedRemove(const Repository& repository, const std::function<void()>& remove);
// Creates base/folder with its missing parents for each folder in order; existing ones stay.
void prepareFolders(const orvik::Path& base, const std::vector<std::string>& folders);
} // namespace RepositoryRwFrame

template <typename ConfigType> class RepositoryRw : public Repository {
public:
    explicit RepositoryRw(const orvik::Path& repositoryRoot) : Repository(repositoryRoot) {}
    ~RepositoryRw() override = default;
    RepositoryRw(const RepositoryRw&) = default;
    RepositoryRw& operator=(const RepositoryRw&) = default;

    // Runs _remove whether or not the repository was marked created; the marker goes last.
    void remove()
    {
        RepositoryRwFrame::lockedRemove(*this, [this] { _remove(); });
    }

protected:
    // True when this call created the repository, false when it was already created.
    bool _lockedCreate(const ConfigType& config)
    {
        return RepositoryRwFrame::lockedCreate(*this, [this, &config] { _create(config); });
    }

    void _prepareFolders(const orvik::Path& base, const std::vector<std::string>& folders) const
    {
        RepositoryRwFrame::prepareFolders(base, folders);
    }

    virtual void _create(const ConfigType& config) = 0;
    // Removes the content below the root, never the root itself.
    virtual void _remove() = 0;
};

} // namespace DedupEngine
