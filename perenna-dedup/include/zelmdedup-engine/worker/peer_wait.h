// Waits on a worker-protocol peer that a caller may bound: a peer that stops reading or answering must not hold its
// client past the bound the caller sets, such as a process's stop.
#pragma once

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <functional>
#include <vector>

namespace DedupAgent::Worker {

// How many milliseconds a wait on the peer may still last (WaitLimitNone: no limit, 0: it ends now, as a time-out);
// it may end the wait by throwing.
using WaitLimit = std::function<int64_t()>;
inline constexpr int64_t WaitLimitNone = -1;

// The poll events of `fd` once it is ready for `events`; 0 once `timeoutMilli` (negative: none) passed. `limit`, when
// set, is asked again at least every second of the wait.
short waitPeerReady(int fd, short events, int64_t timeoutMilli, const WaitLimit& limit);

// Connects the Unix stream socket `fd` to `address`, waiting for room in the listener's queue of connections while
// `limit` allows (see waitPeerReady): a listener that takes none, stopped or stuck, fills it. Timeout when it ran out;
// any other failure as check_socket_err maps it.
void connectWithinLimit(int fd, const sockaddr* address, socklen_t length, const WaitLimit& limit);

// Writes every byte of `buffers`, waiting for room while `limit` allows (see waitPeerReady), however often the peer
// lets the socket fill; Timeout when it ran out.
void writeWithinLimit(int fd, const std::vector<boost::asio::const_buffer>& buffers, const WaitLimit& limit);

// Fills `buffer` from `fd`, waiting for each byte while `limit` allows; Timeout when it ran out, Disconnect when the
// peer closed first.
void readWithinLimit(int fd, boost::asio::mutable_buffer buffer, const WaitLimit& limit);

} // namespace DedupAgent::Worker
