#include "components/similarity/similarity.h"

#include <unordered_set>

#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kComponent = "default_component";

std::string listText(const std::vector<std::string>& items)
{
    std::string text = "{ ";
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ", ") + items[i];
    }
    return text + (items.empty() ? "}" : " }");
}

} // namespace

namespace Similarity {

void Calculator::add(const std::shared_ptr<Component>& component, double weight)
{
    _weightedSum += component->compare() * weight;
    _weights += weight;
}

bool Calculator::isSimilar(double threshold) const
{
    return _weightedSum / _weights > threshold;
}

} // namespace Similarity

double IdenticalComponent::compare()
{
    if (_previous == _current) {
        PERENNA_LOG_INFO(kComponent, "found identical '%s'", _current.c_str());
        return 1.0;
    }
    PERENNA_LOG_WARNING(kComponent, "'%s' and '%s' are not identical", _previous.c_str(), _current.c_str());
    return 0.0;
}

double IntersectionComponent::compare()
{
    if (_previous.empty() && _current.empty()) {
        PERENNA_LOG_INFO(kComponent, "Both vectors are empty, treat as intersected");
        return 1.0;
    }
    PERENNA_LOG_INFO(kComponent, "IntersectionComponent comparing between '%s' and '%s'", listText(_previous).c_str(),
                     listText(_current).c_str());
    const std::unordered_set<std::string> previous(_previous.begin(), _previous.end());
    for (const std::string& item : _current) {
        if (previous.count(item) != 0) {
            PERENNA_LOG_INFO(kComponent, "Found '%s' in both vector", item.c_str());
            return 1.0;
        }
    }
    PERENNA_LOG_WARNING(kComponent, "No intersection found");
    return 0.0;
}
