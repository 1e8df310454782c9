#include "internal/platform/http/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

constexpr const char* kCertDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",
};

class StoreLoader {
 public:
  explicit StoreLoader(X509_STORE* store) : store_(store) {}

  // Adds every PEM certificate of `path`. Returns false when the file
  // cannot be opened. A file already read under another name (the hash
  // links of a certificate directory, a bundle that is also in a listed
  // directory) is skipped.
  bool AddFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return true;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
      ERR_clear_error();
      return false;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store_, cert);  // a duplicate is not an error
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as "no start line"
    return true;
  }

  void AddDirectory(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) AddFile(dir + "/" + name);
  }

 private:
  X509_STORE* store_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

X509_STORE* LoadStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  StoreLoader loader(store);

  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file) {
    loader.AddFile(file);
  } else {
    for (const char* f : kBundleFiles) {
      if (::access(f, R_OK) == 0 && loader.AddFile(f)) break;
    }
  }

  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) loader.AddDirectory(std::string(dir));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    for (const char* d : kCertDirs) loader.AddDirectory(d);
  }
  return store;
}

// Lives as long as the process: connections may still be opening on other
// threads while it exits.
X509_STORE* SharedStore() {
  static std::once_flag once;
  static X509_STORE* store = nullptr;
  std::call_once(once, [] { store = LoadStore(); });
  return store;
}

}  // namespace

CURLcode InstallTrustedCertificates(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SharedStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  // set1 takes its own reference, so the store outlives every SSL_CTX.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace platform::http
