// Framing of the worker protocol on a Unix stream socket: every object is a text archive behind a
// 4-byte length, and a message is a header followed by one record, written with one gather write.
// The blocking side serves the client and the worker's responses; the asynchronous readers serve the
// worker's sessions.
#pragma once

#include <algorithm>
#include <array>
#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/wiping_allocator.h"
#include "zelmdedup-engine/worker/bounded_text_iarchive.h"
#include "zelmdedup-engine/worker/error_mapping.h"
#include "zelmdedup-engine/worker/peer_wait.h"

namespace DedupAgent::Worker {

using ASIO_SOCKET = boost::asio::local::stream_protocol::socket;
using rawdata_ptr = std::unique_ptr<char[]>;
using rawdata_ptr_list = std::vector<rawdata_ptr>;

class MessageWrapper {
public:
    static constexpr size_t HeaderLen = 4;
    // Longest object or raw payload accepted from a peer; a longer one drops the connection before
    // anything is sized for it.
    static constexpr uint32_t MaxLen = 64u << 20;

    explicit MessageWrapper(ASIO_SOCKET& socket) : _socket(socket) {}
    MessageWrapper(const MessageWrapper&) = delete;
    MessageWrapper& operator=(const MessageWrapper&) = delete;

    // Completion rule of the blocking transfers: an interrupted call goes on, any other error stops.
    static size_t complete_condition(size_t totalSize, const boost::system::error_code& error, size_t bytes_transferred)
    {
        if (error == boost::asio::error::interrupted) {
            ORVIK_LOG_DEBUG("interrupted: bytes_transferred [%zu], total[%zd]", bytes_transferred,
                            static_cast<ssize_t>(totalSize));
        } else if (error) {
            ORVIK_LOG_ERROR("error: [%s]", error.message().c_str());
            return 0;
        }
        if (bytes_transferred > totalSize) {
            ORVIK_LOG_ERROR("Unknown case: bytes_transferred[%zu] > totalSize[%zu]", bytes_transferred, totalSize);
            return 0;
        }
        return totalSize - bytes_transferred;
    }

    static void sync_write(ASIO_SOCKET& socket, std::vector<boost::asio::const_buffer>& buffers)
    {
        const size_t totalSize = boost::asio::buffer_size(buffers);
        boost::system::error_code error;
        const size_t written = boost::asio::write(
            socket, buffers,
            [totalSize](const boost::system::error_code& e, size_t n) { return complete_condition(totalSize, e, n); },
            error);
        if (error != boost::asio::error::interrupted) {
            check_socket_err(error);
        }
        if (written != totalSize) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "write size[%zu] is not equal to data size[%zu]",
                        written, totalSize);
        }
    }

    static void sync_read(ASIO_SOCKET& socket, boost::asio::mutable_buffer buffer)
    {
        const size_t totalSize = buffer.size();
        boost::system::error_code error;
        const size_t read = boost::asio::read(
            socket, buffer,
            [totalSize](const boost::system::error_code& e, size_t n) { return complete_condition(totalSize, e, n); },
            error);
        if (error != boost::asio::error::interrupted) {
            check_socket_err(error);
        }
        if (read != totalSize) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "read size[%zu] is not equal to need size[%zu]",
                        read, totalSize);
        }
    }

    // `Text` is a std::basic_string; the stream growing the text frees its buffers through the same allocator.
    template <class T, class Text>
    static void serialize_into_buffer(const T& t, size_t len, char* outLen, Text& outData,
                                      std::vector<boost::asio::const_buffer>& buffers)
    {
        std::basic_ostringstream<char, std::char_traits<char>, typename Text::allocator_type> out;
        boost::archive::text_oarchive archive(out);
        archive << t;
        // Taken while the archive is open: the text ends with the object's last value.
        outData = std::move(out).str();
        serialize_size_hdr(len, outData.size(), outLen);
        buffers.emplace_back(outLen, len);
        buffers.emplace_back(outData.empty() ? nullptr : outData.data(), outData.size());
    }

    static void serialize_size_hdr(size_t lenSize, size_t dataSize, char* outHdr)
    {
        std::memcpy(outHdr, &dataSize, lenSize);
    }

    static uint32_t deserializeLen(const char* inhdr, size_t hdrLen)
    {
        uint32_t length = 0;
        std::memcpy(&length, inhdr, std::min(hdrLen, sizeof(length)));
        return length;
    }

    static void deserializeLen(const char* inhdr, size_t hdrLen, std::vector<char>& inData)
    {
        inData.resize(deserializeLen(inhdr, hdrLen));
    }

    // From now on a message's write waits for room, and each blocking read for its bytes, within `limit` (see
    // writeWithinLimit, readWithinLimit).
    void limitWaits(WaitLimit limit) { _waitLimit = std::move(limit); }

    // Fills `buffer` from the socket, within the limit when one is set.
    void receive(boost::asio::mutable_buffer buffer)
    {
        if (_waitLimit) {
            readWithinLimit(_socket.native_handle(), buffer, _waitLimit);
        } else {
            sync_read(_socket, buffer);
        }
    }

    // Header and record as one message; the buffer list is empty again however this ends.
    template <class T1, class T2> void serialize(const T1& t1, const T2& t2) { write(_outData, t1, t2); }

    // As serialize, for a record that carries a key: no byte of its text is left in memory once sent,
    // nor in a buffer freed on the way.
    template <class T1, class T2> void serializeSecret(const T1& t1, const T2& t2)
    {
        struct WipedTexts {
            std::array<DedupEngine::WipingString, 2> texts;
            ~WipedTexts()
            {
                for (DedupEngine::WipingString& text : texts) {
                    DedupEngine::wipeText(text);
                }
            }
        } wiped;
        write(wiped.texts, t1, t2);
    }

    // One framed object; `firstLen` is its length when the caller already consumed the prefix.
    template <class T> void deserialize(T& t, uint32_t firstLen)
    {
        if (firstLen == 0) {
            receive(boost::asio::buffer(_inLen));
            firstLen = deserializeLen(_inLen.data(), HeaderLen);
        }
        if (firstLen > MaxLen) {
            dropConnection();
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "message length [%u] above the limit [%u]",
                        firstLen, MaxLen);
        }
        _inData.resize(firstLen);
        receive(boost::asio::buffer(_inData));
        bool decoded = false;
        try {
            decoded = deserialize_data(_inData, t);
        } catch (const orvik::exception::DataCorrupt&) {
            dropConnection();
            throw;
        }
        if (!decoded) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "failed to deserialize data [%zu]", _inData.size());
        }
    }

    // False for a text that does not decode; DataCorrupt, before anything is sized, for a length
    // or count inside it beyond the bytes that follow.
    template <class T> static bool deserialize_data(std::vector<char>& inData, T& t)
    {
        try {
            std::istringstream in(std::string(inData.begin(), inData.end()));
            BoundedTextIArchive archive(in, inData.size());
            archive >> t;
            return true;
        } catch (const orvik::exception::DataCorrupt&) {
            throw;
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("exception from archive: [%s], size[%zu]", e.what(), inData.size());
            return false;
        }
    }

    // Reads one object for `t` without blocking; `handler(error)` runs once, after the record is
    // decoded or with the first failure.
    template <class T, class Handler> void asyncDeserialize(T& t, Handler handler)
    {
        boost::asio::async_read(
            _socket, boost::asio::buffer(_inLen),
            [this, &t, handler = std::move(handler)](const boost::system::error_code& e, size_t /*bytes*/) mutable {
                handleDeserializeLen(e, t, std::move(handler));
            });
    }

    template <class T, class Handler>
    void handleDeserializeLen(const boost::system::error_code& e, T& t, Handler handler)
    {
        if (e) {
            handler(e);
            return;
        }
        const uint32_t length = deserializeLen(_inLen.data(), HeaderLen);
        if (length > MaxLen) {
            ORVIK_LOG_ERROR("message length [%u] above the limit [%u]", length, MaxLen);
            dropConnection();
            handler(boost::asio::error::invalid_argument);
            return;
        }
        _inData.resize(length);
        boost::asio::async_read(
            _socket, boost::asio::buffer(_inData),
            [this, &t, handler = std::move(handler)](const boost::system::error_code& error, size_t /*bytes*/) mutable {
                handleDeserializeData(error, t, std::move(handler));
            });
    }

    template <class T, class Handler>
    void handleDeserializeData(const boost::system::error_code& error, T& record, Handler handler)
    {
        if (error) {
            ORVIK_LOG_ERROR("error: [%s]", error.message().c_str());
            handler(error);
            return;
        }
        bool decoded = false;
        try {
            decoded = deserialize_data(_inData, record);
        } catch (const orvik::exception::DataCorrupt& e) {
            // Reported as a bad message: the session ends with the data-corrupt class.
            ORVIK_LOG_ERROR("message refused: [%s]", e.what());
            dropConnection();
            handler(boost::system::errc::make_error_code(boost::system::errc::bad_message));
            return;
        }
        if (!decoded) {
            ORVIK_LOG_ERROR("exception from archive, size[%zu]", _inData.size());
            handler(boost::asio::error::invalid_argument);
            return;
        }
        handler(boost::system::error_code());
    }

    // Reads a raw payload (4-byte total, then pieces of `splitSize` bytes) onto the end of `t`.
    template <class Handler> void asyncSplitListRead(rawdata_ptr_list& t, int32_t splitSize, Handler handler)
    {
        boost::asio::async_read(_socket, boost::asio::buffer(_inLen),
                                [this, &t, splitSize, handler = std::move(handler)](const boost::system::error_code& e,
                                                                                    size_t /*bytes*/) mutable {
                                    handleReadLen(e, t, splitSize, std::move(handler));
                                });
    }

    template <class Handler>
    void handleReadLen(const boost::system::error_code& e, rawdata_ptr_list& t, int32_t splitSize, Handler handler)
    {
        if (e) {
            ORVIK_LOG_ERROR("error: [%s]", e.message().c_str());
            handler(e);
            return;
        }
        const size_t rawTotalSize = deserializeLen(_inLen.data(), HeaderLen);
        if (splitSize < 1) {
            ORVIK_LOG_ERROR("error: not support raw data without splitting");
            handler(boost::asio::error::invalid_argument);
            return;
        }
        _totalTransfer = 0;
        if (rawTotalSize % static_cast<size_t>(splitSize) != 0) {
            ORVIK_LOG_ERROR("raw data size [%zu] can not be split by [%d]", rawTotalSize, splitSize);
            handler(boost::asio::error::invalid_argument);
            return;
        }
        if (rawTotalSize > MaxLen) {
            ORVIK_LOG_ERROR("raw data size [%zu] above the limit [%u]", rawTotalSize, MaxLen);
            dropConnection();
            handler(boost::asio::error::invalid_argument);
            return;
        }
        if (rawTotalSize == 0) {
            // Nothing follows: a piece read would wait for bytes of the next message.
            handler(boost::system::error_code());
            return;
        }
        asyncSplitRead(t, std::move(handler), rawTotalSize, splitSize);
    }

    template <class Handler>
    void asyncSplitRead(rawdata_ptr_list& t, Handler handler, size_t rawTotalSize, int32_t splitSize)
    {
        _dataChunk = std::make_unique<char[]>(static_cast<size_t>(splitSize));
        boost::asio::async_read(
            _socket, boost::asio::buffer(_dataChunk.get(), static_cast<size_t>(splitSize)),
            [this, splitSize](const boost::system::error_code& error, size_t bytes) {
                return completeSplitCB(splitSize, error, bytes);
            },
            [this, &t, handler = std::move(handler), rawTotalSize, splitSize](const boost::system::error_code& e,
                                                                              size_t bytes) mutable {
                handleSplitRead(t, std::move(handler), rawTotalSize, splitSize, e, bytes);
            });
    }

    size_t completeSplitCB(int32_t splitSize, const boost::system::error_code& error, size_t bytes_transferred) const
    {
        if (error) {
            ORVIK_LOG_ERROR("error: [%s]", error.message().c_str());
            return 0;
        }
        return static_cast<size_t>(splitSize) - bytes_transferred;
    }

    template <class Handler>
    void handleSplitRead(rawdata_ptr_list& t, Handler handler, size_t rawTotalSize, int32_t splitSize,
                         const boost::system::error_code& e, size_t bytes_transferred)
    {
        if (e) {
            ORVIK_LOG_ERROR("error: [%s]", e.message().c_str());
            handler(e);
            return;
        }
        _totalTransfer += bytes_transferred;
        t.push_back(std::move(_dataChunk));
        if (_totalTransfer >= rawTotalSize) {
            handler(e);
            return;
        }
        asyncSplitRead(t, std::move(handler), rawTotalSize, splitSize);
    }

private:
    template <class Text, class T1, class T2> void write(std::array<Text, 2>& texts, const T1& t1, const T2& t2)
    {
        struct ClearOnExit {
            std::vector<boost::asio::const_buffer>& buffers;
            ~ClearOnExit() { buffers.clear(); }
        } clear{_buffers};
        serialize_into_buffer(t1, HeaderLen, _outLen[0].data(), texts[0], _buffers);
        serialize_into_buffer(t2, HeaderLen, _outLen[1].data(), texts[1], _buffers);
        if (_waitLimit) {
            writeWithinLimit(_socket.native_handle(), _buffers, _waitLimit);
        } else {
            sync_write(_socket, _buffers);
        }
    }

    void dropConnection()
    {
        boost::system::error_code ignored;
        _socket.shutdown(ASIO_SOCKET::shutdown_both, ignored);
        _socket.close(ignored);
    }

    ASIO_SOCKET& _socket;
    WaitLimit _waitLimit;
    std::array<std::array<char, HeaderLen>, 2> _outLen{};
    std::array<std::string, 2> _outData;
    std::vector<boost::asio::const_buffer> _buffers;
    std::array<char, HeaderLen> _inLen{};
    std::vector<char> _inData;
    rawdata_ptr _dataChunk;
    size_t _totalTransfer = 0;
};

} // namespace DedupAgent::Worker
