/*
 * Callbacks that libcurl runs during a transfer to read a body from memory, rewind it, write an
 * answer to a file and collect headers. Each gets its state through the userdata pointer, which
 * the verb that started the transfer keeps alive. read_callback and seek_callback share the offset
 * in UploadObject. Failures are signalled through return values or fields of that state, which the
 * verb examines afterwards.
 */
#include "transfer_agent/restclient/helpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "orvik/logger.h"

namespace RestClient::Helpers {
namespace {

// Text of nothing but whitespace gives an empty string; " text/html\r\n" gives "text/html".
std::string stripped(const char* data, size_t length)
{
    size_t begin = 0;
    size_t end = length;
    while (begin < end && std::isspace(static_cast<unsigned char>(data[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(data[end - 1]))) {
        --end;
    }
    return std::string(data + begin, end - begin);
}

} // namespace

size_t read_callback(char* buffer, size_t size, size_t nitems, void* userdata)
{
    auto* upload = static_cast<UploadObject*>(userdata);
    // An offset past the end would make the subtraction below wrap to a huge count.
    if (upload->offset > upload->length) {
        ORVIK_LOG_ERROR("Offset out of bounds: %zu > %zu", upload->offset, upload->length);
        return CURL_READFUNC_ABORT;
    }
    // A body of 10 bytes read through a buffer of 4 goes out as 4, 4 and 2; the 0 after that tells
    // libcurl that the body is complete.
    const size_t count = std::min(size * nitems, upload->length - upload->offset);
    if (count > 0) {
        std::memcpy(buffer, upload->data + upload->offset, count);
        upload->offset += count;
    }
    return count;
}

int seek_callback(void* userdata, curl_off_t offset, int origin)
{
    auto* upload = static_cast<UploadObject*>(userdata);
    ORVIK_LOG_ERROR("seek_callback called with offset: %lld, origin: %d", static_cast<long long>(offset), origin);
    if (origin != SEEK_SET) {
        ORVIK_LOG_ERROR("Only SEEK_SET is supported, got origin: %d", origin);
        return CURL_SEEKFUNC_FAIL;
    }
    // Tested before the cast, which would turn a negative offset into a huge positive one.
    if (offset < 0) {
        ORVIK_LOG_ERROR("Negative seek offset: %lld", static_cast<long long>(offset));
        return CURL_SEEKFUNC_FAIL;
    }
    // An offset equal to the length is allowed: nothing is left to send then.
    if (static_cast<size_t>(offset) > upload->length) {
        ORVIK_LOG_ERROR("Seek offset out of bounds: %zu > %zu", static_cast<size_t>(offset), upload->length);
        return CURL_SEEKFUNC_FAIL;
    }
    upload->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t write_fp_callback(char* data, size_t size, size_t nmemb, void* userdata)
{
    auto* download = static_cast<DownloadFilePointer*>(userdata);
    const size_t blockSize = size * nmemb;
    long status = 0;
    curl_easy_getinfo(download->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only the body of a 200 or 206 answer reaches the file; other statuses collect their text in
    // `err`.
    if (status != 200 && status != 206) {
        download->errStatus = status;
        // `err` never exceeds the limit, so the subtraction can't wrap, and a block that crosses
        // the limit is kept in part.
        const size_t kept = std::min(blockSize, ErrorBodyLimit - download->err.size());
        download->err.append(data, kept);
        // The start names the error; the rest of an endless error body is not waited for.
        return download->err.size() < ErrorBodyLimit ? blockSize : 0;
    }
    const size_t count = std::min(blockSize, download->length);
    // Written as one item of `count` bytes, so the result is 1 only when the whole block was
    // written.
    if (count > 0 && std::fwrite(data, count, 1, download->fp) != 1) {
        // Raised by the verb once libcurl has returned: an exception must not cross its frames.
        download->writeErrno = errno != 0 ? errno : EIO;
        return 0;
    }
    download->length -= count;
    // Less than blockSize when the answer exceeds the allowed length, which makes libcurl end the
    // transfer.
    return count;
}

size_t header_callback(char* data, size_t size, size_t nitems, void* userdata)
{
    auto* response = static_cast<Response*>(userdata);
    const size_t length = size * nitems;
    const void* colon = std::memchr(data, ':', length);
    if (colon == nullptr) {
        std::string line = stripped(data, length);
        // The blank line that ends the headers is skipped; a status line such as "HTTP/1.1 200 OK"
        // is stored as a key of its own.
        if (!line.empty()) {
            response->headers[line] = "present";
        }
    } else {
        const size_t nameLength = static_cast<const char*>(colon) - data;
        // A repeated header keeps its last value.
        response->headers[stripped(data, nameLength)] = stripped(data + nameLength + 1, length - nameLength - 1);
    }
    return length;
}

} // namespace RestClient::Helpers
