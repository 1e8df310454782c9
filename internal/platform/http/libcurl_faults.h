// Faults of older libcurl releases that the HTTP layer works around, and
// which of them the libcurl this process runs with has: the one loaded at
// run time, which need not be the one the service was built against. A
// workaround acts only where its fault can occur. Thread-safe.
#pragma once

namespace platform::http {

struct LibcurlFaults {
  // An HTTP/2 answer that the server sent before it closed the stream
  // cleanly is lost, and the transfer fails (closed_stream.h). Mended in
  // 8.3.0: a send on a stream closed after its final answer is discarded.
  bool loses_answer_of_closed_stream = false;
  // An HTTP/2 transfer whose own upload closes a stream that has already
  // been answered waits for an event that never comes (Multi::kQuietNudge).
  // Mended in 8.6.0: once a multiplexed answer has been read, the upload
  // stops and the transfer ends.
  bool misses_end_of_answered_upload = false;
  // A server that ends a busy HTTP/2 connection (a GOAWAY while streams
  // are in flight, as nginx's keepalive_requests sends) makes libcurl send
  // about 2 in 1,000 of the connection's requests twice, after the server
  // processed them, and fail about 1 in 10,000 as "partial"
  // (RequestBudget). Seen on 7.88.1, not on 8.14.1; 8.1.0 rewrote the
  // HTTP/2 code, but the releases between were not measured, so it counts
  // as mended in 8.14.0.
  bool mishandles_ended_busy_connection = false;
};

// The faults of the libcurl whose version_num (0xXXYYZZ) is `version`.
// Pure.
LibcurlFaults FaultsOf(unsigned version);

// The version_num of the libcurl loaded at run time.
unsigned RunningLibcurl();

// FaultsOf(RunningLibcurl()), worked out once.
const LibcurlFaults& RunningLibcurlFaults();

}  // namespace platform::http
