#include "orvik/struct"

namespace orvik {

TransferInfo& TransferInfo::operator+=(const TransferInfo& other)
{
    blkNew += other.blkNew;
    blkDup += other.blkDup;
    blkZero += other.blkZero;
    blkHole += other.blkHole;
    return *this;
}

} // namespace orvik
