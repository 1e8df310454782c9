// libcurl's process-wide set-up, and with it OpenSSL's. Thread-safe.
#pragma once

namespace platform::http {

// Calls curl_global_init once; safe to call more than once. Every request
// calls it first.
void GlobalInit();

// Whether libcurl's global set-up may run on any thread while others run:
// true when libcurl was built thread-safe. Then a process that never sends
// a request never loads OpenSSL's tables (about 2 MB); otherwise call
// GlobalInit before starting any thread.
bool GlobalInitMayWait();

}  // namespace platform::http
