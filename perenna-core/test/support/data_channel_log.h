#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palisor/testing/loopback_data_channel.h"
#include "transfer_data.pb.h"

namespace core_test {

// The requests the data channel stand-in saw, one short line each ("s1 META 1 a/b", "s1 WRITE 0+5",
// "s2 READ 4096+8192", ...), so that a whole conversation compares as one list.
inline std::vector<std::string> conversation(const palisor::testing::LoopbackDataChannel& channel)
{
    namespace DataChannel = orvik::Grpc::DataChannel;
    std::vector<std::string> lines;
    for (const auto& logged : channel.requests()) {
        std::string line = "s" + std::to_string(logged.stream + 1) + " ";
        if (logged.upload) {
            const auto& request = *logged.upload;
            line += DataChannel::DataChannelStream::RequestResponseType_Name(request.request_type());
            if (request.request_type() == DataChannel::DataChannelStream::META_REQUEST) {
                line += " " + std::to_string(request.file_type()) + " " + request.file_path();
            } else if (request.request_type() == DataChannel::DataChannelStream::WRITE_REQUEST) {
                line += " " + std::to_string(request.offset()) + "+" + std::to_string(request.length());
                line += request.has_data() ? "" : " (no data)";
                line +=
                    logged.dataSize == request.length() ? "" : " (data size " + std::to_string(logged.dataSize) + ")";
            }
        } else {
            const auto& request = *logged.download;
            line += DataChannel::DataChannelReadStream::RequestResponseType_Name(request.request_type());
            if (request.request_type() == DataChannel::DataChannelReadStream::META_REQUEST) {
                line += " " + std::to_string(request.file_type()) + " " + request.file_path();
            } else if (request.request_type() == DataChannel::DataChannelReadStream::READ_REQUEST) {
                line += " " + std::to_string(request.offset()) + "+" + std::to_string(request.length());
            }
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace core_test

namespace core_test {

inline constexpr size_t MiB = 1048576;

// Bytes that differ from position to position, so that a piece at a wrong offset shows.
inline std::string patterned(size_t size, uint32_t seed = 1)
{
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace core_test
