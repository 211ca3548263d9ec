/*
 * Signals through one shared instance, created on first use: a write notifies, a read waits, and a
 * standard exception from either, such as a time-out, becomes false.
 */
#include <kst-utils/channel.h>

namespace KSTUtils {

Communicator& Communicator::getInstance()
{
    static Communicator instance;
    return instance;
}

bool Communicator::blockNotify(int timeout)
{
    try {
        m_ch.write(true, timeout);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Communicator::wait(int timeout)
{
    try {
        m_ch.read(timeout);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Communicator::clean()
{
    m_ch.clean();
}

} // namespace KSTUtils
