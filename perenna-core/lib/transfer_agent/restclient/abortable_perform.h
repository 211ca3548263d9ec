// A transfer of one easy handle that the process's abort of its server calls ends at once.
#pragma once

#include <curl/curl.h>

namespace RestClient {

struct PerformResult {
    CURLcode code = CURLE_OK;
    // The abort came before the transfer or during it; `code` is then CURLE_ABORTED_BY_CALLBACK.
    bool aborted = false;
};

// What curl_easy_perform does with `easy`, run on `multi` (which holds no other handle): the abort wakes the wait and
// ends the transfer, whatever the peer does, a host name's lookup included.
PerformResult performAbortable(CURLM* multi, CURL* easy);

} // namespace RestClient
