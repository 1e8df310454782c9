#include "internal/platform/http/tls_context.h"

#include <openssl/ssl.h>

#include <atomic>

#include "internal/platform/http/trust.h"

namespace platform::http {
namespace {

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);

// libcurl's own callback, which files a session in its cache and returns 1
// when it kept the reference it was given. The same function for every
// connection.
std::atomic<NewSessionCallback> curl_new_session{nullptr};

// Hands libcurl a copy of `session`, which no connection holds.
void FileCopy(SSL* ssl, SSL_SESSION* session) {
  const NewSessionCallback file = curl_new_session.load(std::memory_order_relaxed);
  if (file == nullptr || session == nullptr) return;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return;  // out of memory: the next connection pays a full handshake
  if (file(ssl, copy) == 0) SSL_SESSION_free(copy);
}

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  FileCopy(ssl, session);
  return 0;  // `session` itself is not kept
}

void OnInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  // A resumed TLS 1.3 handshake brings new tickets (OnNewSession); a
  // resumed TLS 1.2 one goes on with the session libcurl offered.
  if (!SSL_session_reused(ssl) || SSL_version(ssl) >= TLS1_3_VERSION) return;
  auto* s = const_cast<SSL*>(ssl);
  FileCopy(s, SSL_get_session(s));
}

}  // namespace

CURLcode SetUpTlsContext(CURL* handle, void* ssl_ctx, void* unused) {
  const CURLcode rc = InstallTrustedCertificates(handle, ssl_ctx, unused);
  if (rc != CURLE_OK) return rc;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  // libcurl has set its callback by now; it keeps its session cache only
  // when asked to (CURLOPT_SSL_SESSIONID_CACHE, on by default).
  if (const NewSessionCallback curl = SSL_CTX_sess_get_new_cb(ctx);
      curl != nullptr && curl != &OnNewSession) {
    curl_new_session.store(curl, std::memory_order_relaxed);
    SSL_CTX_sess_set_new_cb(ctx, &OnNewSession);
    SSL_CTX_set_info_callback(ctx, &OnInfo);
  }
  return CURLE_OK;
}

}  // namespace platform::http
