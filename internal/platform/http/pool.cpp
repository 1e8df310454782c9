#include "internal/platform/http/pool.h"

#include <utility>
#include <vector>

#include "internal/platform/http/client.h"

namespace platform::http {

Pool::Pool(PoolSettings settings) : settings_(settings) {
  GlobalInit();
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  CloseIdle();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Pool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Pool*>(self)->share_locks_[data].lock();
}

void Pool::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Pool*>(self)->share_locks_[data].unlock();
}

CURL* Pool::Acquire(const std::string& origin) {
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin == origin) {
        CURL* handle = it->handle;
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
  }
  return curl_easy_init();
}

void Pool::Release(CURL* handle, std::string origin) {
  std::vector<CURL*> to_close;
  {
    std::lock_guard lock(mu_);
    size_t same_origin = 0;
    for (const auto& idle : idle_) same_origin += idle.origin == origin;
    // Make room by closing the oldest: they are the likeliest to have been
    // dropped by the peer already.
    for (auto it = idle_.begin();
         it != idle_.end() && same_origin >= settings_.max_idle_per_origin;) {
      if (it->origin == origin) {
        to_close.push_back(it->handle);
        it = idle_.erase(it);
        --same_origin;
      } else {
        ++it;
      }
    }
    if (settings_.max_idle_per_origin > 0) {
      idle_.push_back({handle, std::move(origin), std::chrono::steady_clock::now()});
    } else {
      to_close.push_back(handle);
    }
    while (settings_.max_idle_total > 0 && idle_.size() > settings_.max_idle_total) {
      to_close.push_back(idle_.front().handle);
      idle_.pop_front();
    }
  }
  changed_.notify_one();
  for (CURL* h : to_close) Discard(h);

  if (settings_.max_idle_age.count() > 0) {
    std::call_once(reaper_started_, [this] { reaper_ = std::thread([this] { ReapLoop(); }); });
  }
}

void Pool::Discard(CURL* handle) {
  if (handle != nullptr) curl_easy_cleanup(handle);
}

void Pool::CloseIdle() {
  std::list<Idle> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
  changed_.notify_one();
  for (const auto& idle : closing) Discard(idle.handle);
}

size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::ReapLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = idle_.front().since + settings_.max_idle_age;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    CURL* expired = idle_.front().handle;
    idle_.pop_front();
    lock.unlock();
    Discard(expired);
    lock.lock();
  }
}

Pool& QueryPool() {
  // Never destroyed: runs may still be using it while the process exits.
  static Pool* pool = new Pool(PoolSettings{
      .http_version = CURL_HTTP_VERSION_1_1,
      .max_idle_age = std::chrono::seconds(0),
      .max_idle_total = 0,
      .max_idle_per_origin = 2,
  });
  return *pool;
}

Pool& DeliveryPool() {
  static Pool* pool = new Pool(PoolSettings{
      .http_version = CURL_HTTP_VERSION_2TLS,
      .max_idle_age = std::chrono::seconds(90),
      .max_idle_total = 100,
      .max_idle_per_origin = 2,
  });
  return *pool;
}

void CloseIdleConnections(Pool& pool) { pool.CloseIdle(); }

}  // namespace platform::http
