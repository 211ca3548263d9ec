// Sending and receiving framed messages over a connected socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvik {

// Byte order of a frame's length field; the CRC tail is always in host order.
enum class ConvertEndian : int32_t { None = 0, ToNetwork = 1 };

// Largest payload a frame may carry; a longer announced length is refused before anything is
// allocated.
inline constexpr uint32_t MaxFramePayloadSize = 64u * 1024 * 1024;

struct SocketResponseStatus {
    bool isDisconnect = false; // the peer closed cleanly before a new frame began
    std::string payload;
};

// Blocking sender and receiver of frames over one connected socket it does not own:
// [magic][4-byte length][payload][CRC-32 of the payload, optional]. Timeouts are whole seconds,
// 0 or less meaning no limit, and cover a whole frame. A frame cut short by the peer raises
// Disconnect; after any error in a frame the stream is out of step and the owner closes it.
class SocketIO {
public:
    SocketIO(int sock, std::string magic, bool blCrcTail, ConvertEndian convertEndian);

    void push(const std::string& payload) const;
    // Disconnect "no data" when the peer closed before the frame.
    std::string pull(int readTimeout) const;
    SocketResponseStatus pullWithStatus(int readTimeout) const;

    // Raw bytes, no framing.
    void send(const void* buf, size_t size) const;
    // Fewer than `size` only when the peer closed.
    size_t recv(void* buf, size_t size, int readTimeout) const;
    // `size` on success, -1 on a send error (errno set).
    ssize_t sendBuffer(const void* buf, size_t size) const;
    // The count received (less when the peer closed), -1 on a receive error (errno set).
    ssize_t recvBuffer(void* buf, size_t size, int readTimeout) const;

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    SocketResponseStatus _pull(int readTimeout) const;
    ssize_t _recvBuffer(void* buf, size_t size, const Deadline& deadline, int readTimeout) const;
    void _waitReadable(const Deadline& deadline, int readTimeout) const;

    const int _sock;
    const std::string _magic;
    const bool _blCrcTail;
    const ConvertEndian _convertEndian;
};

} // namespace orvik
