// How every TLS connection of the HTTP layer is set up beyond libcurl's own
// settings: the process's trusted certificates (trust.h), and what a new
// connection to an origin needs to resume the TLS session of an earlier one
// with an abbreviated handshake. libcurl keeps the sessions, per loop and
// pool, in the multi's share (multi.h). Thread-safe.
//
// Two things of libcurl 7.88 stand in the way, and are mended here:
//  - it turns TLS 1.2 session tickets off, so a server that keeps no
//    session cache of its own (nginx's default) resumes nothing;
//  - it frees an HTTP/2 connection's TLS state without a TLS shutdown,
//    and OpenSSL then marks the connection's session as not resumable,
//    although libcurl keeps offering it. So the cache is given copies of
//    the sessions, which no connection holds: each session a handshake or
//    a ticket brings, and after a resumed TLS 1.2 handshake (which brings
//    no new one) a copy of the session it resumed.
#pragma once

#include <curl/curl.h>

namespace platform::http {

// CURLOPT_SSL_CTX_FUNCTION for every transfer. Returns CURLE_OK, or
// CURLE_OUT_OF_MEMORY when the certificate store cannot be made.
CURLcode SetUpTlsContext(CURL* handle, void* ssl_ctx, void* unused);

}  // namespace platform::http
