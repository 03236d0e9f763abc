// The cause text of a failed transfer, apart from the rest of the HTTP policy so that only the
// client's own source file and its test see curl's types.
#pragma once

#include <string>

#include <curl/curl.h>

namespace vantorel::http {

// The cause of a failed transfer: curl's text for the code, its error buffer's detail, and for
// socket-level failures the OS error when the detail does not already say it.
std::string curlCause(CURLcode rc, const char* errbuf, long osErrno);

}  // namespace vantorel::http
