// Weighted comparison of stored and current identity values: each component says similar (1.0) or not (0.0).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Similarity {

class Component {
public:
    virtual ~Component() = default;
    virtual double compare() = 0;
};

class Calculator {
public:
    // Compares once and adds the result with its weight.
    void add(const std::shared_ptr<Component>& component, double weight);
    // The weighted mean is strictly above the threshold.
    bool isSimilar(double threshold) const;

private:
    double _weightedSum = 0;
    double _weights = 0;
};

} // namespace Similarity

// Similar when the two texts are equal byte for byte.
class IdenticalComponent : public Similarity::Component {
public:
    IdenticalComponent(std::string previous, std::string current)
        : _previous(std::move(previous)), _current(std::move(current))
    {}
    double compare() override;

private:
    std::string _previous;
    std::string _current;
};

// Similar when the lists share an item, or are both empty.
class IntersectionComponent : public Similarity::Component {
public:
    IntersectionComponent(std::vector<std::string> previous, std::vector<std::string> current)
        : _previous(std::move(previous)), _current(std::move(current))
    {}
    double compare() override;

private:
    std::vector<std::string> _previous;
    std::vector<std::string> _current;
};
