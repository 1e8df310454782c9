// HTTP/2 answers that libcurl before 8.3 (Debian 12's 7.88) loses when the
// server closes the stream early; the client asks for them only from such a
// libcurl (libcurl_faults.h). RFC 9113 (section 8.1) lets a server send its
// complete answer before it has read the request's body and then reset the
// stream with NO_ERROR; nginx does so whenever it answers without reading
// the body.
// When that reset is read while another transfer reads the shared
// connection, libcurl's upload step can meet the closed stream before its
// receive step has handed the buffered answer to the transfer: the first
// send marks the close as handled, the second fails with
// CURLE_HTTP2_STREAM ("Stream error in the HTTP/2 framing layer") without
// an error text, and the answer's headers are dropped. Only its :status
// survives, in libcurl's header store, which keeps every header pushed for
// the transfer until the handle's next transfer starts. Thread-safe.
#pragma once

#include <curl/curl.h>

#include <optional>

namespace platform::http {

// The final status code of the answer that arrived on `easy`'s stream
// before the server closed it cleanly, when `rc` and `errbuf` (the
// transfer's CURLOPT_ERRORBUFFER) say that the transfer failed on such a
// stream; nullopt otherwise. libcurl reports a stream reset with any other
// code, or closed before its final headers, with an error text, so those
// stay failures. A redirect is not given back either: its Location was
// dropped with the other headers, so it cannot be followed.
std::optional<long> StatusOfCleanlyClosedStream(CURL* easy, CURLcode rc, const char* errbuf);

}  // namespace platform::http
