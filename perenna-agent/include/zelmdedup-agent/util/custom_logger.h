// Trace writers for diagnosing a backup stream, writing into the changed-block log: which byte
// ranges were written as what kind of data, and each read request with its answer and latency.
// Each object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvik/struct"
#include "zelmdedup-engine/util/data_type.h"

namespace DedupAgent::CustomLog {

// Consecutive writes of one kind are joined into runs, written in batches of 60 and at flush.
class Write {
public:
    Write();
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    // Throws when the write starts before the end of the current run.
    void log(uint64_t srcFileOffset, uint64_t dataLen, DedupEngine::DataType dataType,
             orvik::ChargeInfo::Type chargeType);
    void flush();

private:
    class impl;
    std::unique_ptr<impl> _pImpl;
};

// One outstanding request at a time; its line is written when the answer comes.
class Read {
public:
    Read();
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    void logRequest(uint64_t offset, uint64_t len);
    void logResponse(const std::string& response);
    void flush();

private:
    class impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::CustomLog
