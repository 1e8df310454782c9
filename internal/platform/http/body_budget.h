// A budget of answer-body bytes that many exchanges draw on together, so
// that the bodies held at once stay bounded however many answers arrive at
// the same time: each body is bounded on its own (Request::max_body), but
// hundreds of large bodies at once would not be. An exchange takes bytes
// as its body grows and gives them back when the body goes (a Lease).
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // The bytes one body holds; given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget* budget) : budget_(budget) {}
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Reset();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Reset(); }

    // Takes `n` more bytes; false, taking nothing, when the budget has not
    // that many left. Always true without a budget.
    bool Grow(std::size_t n) {
      if (budget_ == nullptr) return true;
      if (!budget_->Take(n)) return false;
      bytes_ += n;
      return true;
    }
    void Reset() {
      if (budget_ != nullptr) budget_->Give(bytes_);
      budget_ = nullptr;
      bytes_ = 0;
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

 private:
  bool Take(std::size_t n) {
    std::size_t cur = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - cur) return false;
    } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

}  // namespace platform::http
