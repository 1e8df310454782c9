// The little of HTTP/1.x that the metrics endpoint reads from a request: the
// request line and the headers that decide the connection's fate.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error/result.h"

namespace platform::metrics {

struct Request {
  std::string method;
  std::string path;         // the target without its query
  std::string query;        // what follows the first "?", as sent
  bool keep_alive = false;  // the client may send another request
  bool has_body = false;    // Content-Length above 0, or Transfer-Encoding
  bool accept_gzip = false; // Accept-Encoding names gzip (or *) without q=0
};

// Parses a request head: the request line and the header lines, each ending
// in CRLF, without the empty line that ends the head. HTTP/1.1 keeps the
// connection unless "Connection: close"; HTTP/1.0 only with
// "Connection: keep-alive". Returns the request, or an error whose text is
// the status line's reason to answer with ("400 Bad Request" or
// "505 HTTP Version Not Supported"). Pure.
[[nodiscard]] Result<Request> ParseRequest(std::string_view head);

}  // namespace platform::metrics
