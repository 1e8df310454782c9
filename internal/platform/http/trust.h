// The process's trusted certificates: loaded once, by the first TLS
// connection, into one certificate store that every later TLS connection
// shares. SSL_CERT_FILE names one bundle (else the first readable of the
// usual system bundles); SSL_CERT_DIR, a colon-separated list, names
// directories whose every file is read (else the usual system directories).
// Thread-safe: concurrent first connections wait for the one load.
#pragma once

#include <curl/curl.h>

namespace platform::http {

// CURLOPT_SSL_CTX_FUNCTION: puts the shared store into the connection's
// SSL_CTX, replacing whatever libcurl loaded. Returns CURLE_OK, or
// CURLE_OUT_OF_MEMORY when the store cannot be made.
CURLcode InstallTrustedCertificates(CURL* handle, void* ssl_ctx, void* unused);

}  // namespace platform::http
