#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "orvik/fmt.h"
#include "orvik/struct"
#include "orvik/util/sprintf.h"

namespace orvik {

bool Range::hasOverlap(uint64_t otherOffset, uint64_t len) const
{
    return offset < otherOffset + len && otherOffset < getEndOffset();
}

bool Range::hasOverlap(const Range& other) const
{
    return hasOverlap(other.offset, other.length);
}

std::optional<Range> Range::getOverlap(uint64_t otherOffset, uint64_t len) const
{
    const uint64_t otherEnd = otherOffset + len;
    if (!(offset < otherEnd && getEndOffset() > otherOffset)) {
        return std::nullopt;
    }
    const uint64_t start = std::max(offset, otherOffset);
    const uint64_t end = std::min(getEndOffset(), otherEnd);
    return Range(start, end - start);
}

RangeList Range::Merge(const RangeList& ranges)
{
    RangeList merged = ranges;
    merged.sort([](const Range& a, const Range& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
    });
    for (auto current = merged.begin(); current != merged.end(); ++current) {
        auto next = std::next(current);
        while (next != merged.end() && next->offset <= current->getEndOffset()) {
            current->length = std::max(current->getEndOffset(), next->getEndOffset()) - current->offset;
            next = merged.erase(next);
        }
    }
    return merged;
}

RangeList Range::GetComplementRanges(const RangeList& rangesA, const RangeList& rangesB)
{
    RangeList result = Merge(rangesA);
    const RangeList cuts = Merge(rangesB);
    auto cut = cuts.begin();
    auto current = result.begin();
    while (current != result.end()) {
        while (cut != cuts.end() && cut->getEndOffset() <= current->offset) {
            ++cut;
        }
        if (cut == cuts.end()) {
            break;
        }
        if (cut->offset >= current->getEndOffset()) {
            ++current;
            continue;
        }
        const uint64_t end = current->getEndOffset();
        auto after = std::next(current);
        if (cut->getEndOffset() < end) {
            after = result.insert(after, Range(cut->getEndOffset(), end - cut->getEndOffset()));
        }
        if (current->offset < cut->offset) {
            current->length = cut->offset - current->offset;
        } else {
            result.erase(current);
        }
        current = after;
    }
    return result;
}

std::string Range::RangeListToString(const RangeList& ranges)
{
    std::vector<std::string> texts;
    texts.reserve(ranges.size());
    for (const Range& range : ranges) {
        texts.push_back(orvik::util::sprintf("(%lu,%lu)", static_cast<unsigned long>(range.offset),
                                             static_cast<unsigned long>(range.getEndOffset())));
    }
    return orvik::fmt::join(texts, ", ");
}

} // namespace orvik
