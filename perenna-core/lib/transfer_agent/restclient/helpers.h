// Transfer state and libcurl callbacks of the connection's verbs.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "orvik/transfer_agent/restclient/restclient.h"

namespace RestClient::Helpers {

// Upload of a request body without copying it.
struct UploadObject {
    const char* data = nullptr;
    size_t length = 0;
    size_t offset = 0;
};

// Download into a file: `length` bytes are still allowed in; the first ErrorBodyLimit bytes of an
// error answer are kept in `err`, with its status in `errStatus`, and the transfer stops there. A
// failed write leaves its errno in writeErrno for the verb to raise.
struct DownloadFilePointer {
    FILE* fp = nullptr;
    size_t length = 0;
    CURL* curl = nullptr;
    std::string err;
    int writeErrno = 0;
    long errStatus = 0;
};

size_t read_callback(char* buffer, size_t size, size_t nitems, void* userdata);
int seek_callback(void* userdata, curl_off_t offset, int origin);
size_t write_fp_callback(char* data, size_t size, size_t nmemb, void* userdata);
size_t header_callback(char* data, size_t size, size_t nitems, void* userdata);

} // namespace RestClient::Helpers
