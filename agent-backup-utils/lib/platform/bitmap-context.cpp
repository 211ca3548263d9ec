#include <agent-backup-utils/platform/bitmap-context.h>
#include <agent-backup-utils/utils/log.h>

#include "utils/write-all.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace agentbackuputils {

namespace {

template <typename Combine>
void combineBytes(std::vector<uint8_t>& own, const uint8_t* other, size_t otherLength, uint8_t padding, Combine combine)
{
    const size_t ownLength = own.size();
    own.resize(std::max(ownLength, otherLength), padding);
    for (size_t j = 0; j < own.size(); ++j) {
        const uint8_t theirs = j < otherLength ? other[j] : padding;
        own[j] = static_cast<uint8_t>(combine(own[j], theirs));
    }
}

} // namespace

int BitmapContext::initialize(std::vector<uint8_t> bitmap, uint64_t block_size)
{
    m_bitmap = std::move(bitmap);
    m_block_size = block_size;
    return 0;
}

uint64_t BitmapContext::getBlockSize() const
{
    return m_block_size;
}

const uint8_t* BitmapContext::getBitmap() const
{
    return m_bitmap.data();
}

size_t BitmapContext::getBitmapLength() const
{
    return m_bitmap.size();
}

double BitmapContext::getMeaningfulPercentage() const
{
    if (m_bitmap.empty()) {
        return 1.0;
    }
    uint64_t set = 0;
    for (uint8_t byte : m_bitmap) {
        set += static_cast<uint64_t>(std::popcount(byte));
    }
    return static_cast<double>(set) / (static_cast<double>(m_bitmap.size()) * 8.0);
}

double BitmapContext::getMeaningfulPercentage(uint64_t length) const
{
    if (m_bitmap.empty() || m_block_size == 0 || length == 0) {
        return 1.0;
    }
    const uint64_t blocks = length / m_block_size + (length % m_block_size != 0 ? 1 : 0);
    const uint64_t covered = std::min<uint64_t>(blocks, static_cast<uint64_t>(m_bitmap.size()) * 8);
    uint64_t set = 0;
    for (uint64_t byte = 0; byte < covered / 8; ++byte) {
        set += static_cast<uint64_t>(std::popcount(m_bitmap[byte]));
    }
    if (covered % 8 != 0) {
        const unsigned mask = (1u << (covered % 8)) - 1;
        set += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(m_bitmap[covered / 8] & mask)));
    }
    return static_cast<double>(set + (blocks - covered)) / static_cast<double>(blocks);
}

bool BitmapContext::isIntervalMeaningful(uint64_t offset, uint64_t length) const
{
    // Without a block size nothing can be ruled out.
    if (m_block_size == 0) {
        return true;
    }
    const uint64_t startBlock = offset / m_block_size;
    const uint64_t end = offset + length;
    const uint64_t endBlock = end / m_block_size + (end % m_block_size != 0 ? 1 : 0);
    const uint64_t bitCount = static_cast<uint64_t>(m_bitmap.size()) * 8;
    if (endBlock > bitCount) {
        AB_LOG_INFO("bitmap_context", "request block %llu %llu is greater than that in bitmap (length %d)",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                    static_cast<int>(m_bitmap.size()));
        return true;
    }
    for (uint64_t bit = startBlock; bit < endBlock; ++bit) {
        if (m_bitmap[bit / 8] & (1u << (bit % 8))) {
            return true;
        }
    }
    return false;
}

void BitmapContext::resizeBlockSize(uint64_t new_block_size)
{
    if (new_block_size == 0 || m_block_size == 0) {
        return;
    }
    const uint64_t covered = static_cast<uint64_t>(m_bitmap.size()) * m_block_size;
    const uint64_t newLength = covered / new_block_size + (covered % new_block_size != 0 ? 1 : 0);
    std::vector<uint8_t> resized(newLength, 0);
    const uint64_t newBits = newLength * 8;
    // New bits whose whole range lies inside the old bitmap; the rest reach past its end.
    const uint64_t inside = std::min(newBits, covered * 8 / new_block_size);
    const auto setBit = [&resized](uint64_t bit) {
        resized[bit / 8] = static_cast<uint8_t>(resized[bit / 8] | (1u << (bit % 8)));
    };
    if (m_block_size % new_block_size == 0) {
        // Finer: every old bit becomes a run of new ones.
        const uint64_t factor = m_block_size / new_block_size;
        for (uint64_t old = 0; old * factor < inside; ++old) {
            if ((m_bitmap[old / 8] >> (old % 8) & 1u) == 0) {
                continue;
            }
            const uint64_t end = std::min(inside, (old + 1) * factor);
            uint64_t bit = old * factor;
            for (; bit < end && bit % 8 != 0; ++bit) {
                setBit(bit);
            }
            for (; bit + 8 <= end; bit += 8) {
                resized[bit / 8] = 0xFF;
            }
            for (; bit < end; ++bit) {
                setBit(bit);
            }
        }
    } else if (new_block_size % m_block_size == 0) {
        // Coarser: a new bit is set when any old bit of its run is.
        const uint64_t factor = new_block_size / m_block_size;
        for (uint64_t bit = 0; bit < inside; ++bit) {
            uint64_t old = bit * factor;
            const uint64_t end = old + factor;
            bool any = false;
            for (; old < end && old % 8 != 0 && !any; ++old) {
                any = (m_bitmap[old / 8] >> (old % 8) & 1u) != 0;
            }
            for (; old + 8 <= end && !any; old += 8) {
                any = m_bitmap[old / 8] != 0;
            }
            for (; old < end && !any; ++old) {
                any = (m_bitmap[old / 8] >> (old % 8) & 1u) != 0;
            }
            if (any) {
                setBit(bit);
            }
        }
    } else {
        for (uint64_t bit = 0; bit < inside; ++bit) {
            if (isIntervalMeaningful(bit * new_block_size, new_block_size)) {
                setBit(bit);
            }
        }
    }
    for (uint64_t bit = inside; bit < newBits; ++bit) {
        if (isIntervalMeaningful(bit * new_block_size, new_block_size)) {
            setBit(bit);
        }
    }
    m_bitmap = std::move(resized);
    m_block_size = new_block_size;
}

void BitmapContext::andBitmap(const BitmapContext& context)
{
    combineBytes(m_bitmap, context.getBitmap(), context.getBitmapLength(), 0xFF,
                 [](uint8_t a, uint8_t b) { return a & b; });
}

void BitmapContext::orBitmap(const BitmapContext& context)
{
    combineBytes(m_bitmap, context.getBitmap(), context.getBitmapLength(), 0x00,
                 [](uint8_t a, uint8_t b) { return a | b; });
}

int BitmapContext::dumpToFile(const std::string& file_path) const
{
    const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        AB_LOG_ERR("bitmap_context", "Failed to open file '%s', %d", file_path.c_str(), errno);
        return -1;
    }
    const bool written = detail::writeAll(fd, m_bitmap.data(), m_bitmap.size());
    const int error = written ? 0 : errno;
    if (::close(fd) != 0 || !written) {
        AB_LOG_ERR("bitmap_context", "Failed to write file '%s', %d", file_path.c_str(), written ? errno : error);
        return -1;
    }
    return 0;
}

} // namespace agentbackuputils
