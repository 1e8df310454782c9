// A budget of answer-body bytes that many exchanges draw on together, so
// that the bodies held at once stay bounded however many answers arrive at
// the same time: each body is bounded on its own (Request::max_body), but
// hundreds of large bodies at once would not be. An exchange takes bytes
// as its body grows and gives them back when the body goes (a Lease), or
// at once when the body is refused.
//
// Fair among senders (Request::sender): with `per_sender`, the bodies of
// one sender larger than kSenderFloor together hold at most that many
// bytes, so one entry whose runs pile up large replies cannot take the
// room that another entry's legal reply needs. (Small bodies are not
// counted per sender: they are nearly all, and cost a lock each.)
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform::http {

class BodyBudget {
 public:
  static constexpr std::size_t kSenderFloor = 1024 * 1024;

  // `limit` bytes in all; `per_sender` for one sender (0: no bound of its own).
  explicit BodyBudget(std::size_t limit, std::size_t per_sender = 0)
      : limit_(limit), per_sender_(per_sender) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t per_sender() const { return per_sender_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Why a body could not grow.
  enum class Refused : unsigned char { kNot, kBudget, kSender };

  // The bytes one body holds; given back when the lease goes (or Reset).
  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget* budget, std::uint64_t sender = 0) : budget_(budget), sender_(sender) {}
    Lease(Lease&& other) noexcept
        : budget_(other.budget_), sender_(other.sender_), bytes_(other.bytes_),
          refused_(other.refused_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Reset();
        budget_ = other.budget_;
        sender_ = other.sender_;
        bytes_ = other.bytes_;
        refused_ = other.refused_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Reset(); }

    // Takes `n` more bytes; false, taking nothing, when the budget (or the
    // sender's part of it) has not that many left; refused() says which.
    // Always true without a budget.
    bool Grow(std::size_t n) {
      if (budget_ == nullptr) return true;
      // Counted for its sender from the byte that takes it past the floor.
      const bool counted = sender_ != 0 && bytes_ + n > kSenderFloor;
      const std::size_t for_sender = !counted ? 0 : bytes_ > kSenderFloor ? n : bytes_ + n;
      refused_ = budget_->Take(n, sender_, for_sender);
      if (refused_ != Refused::kNot) return false;
      bytes_ += n;
      return true;
    }
    // Gives every byte back at once.
    void Reset() {
      if (budget_ != nullptr) {
        budget_->Give(bytes_, sender_, sender_ != 0 && bytes_ > kSenderFloor ? bytes_ : 0);
      }
      budget_ = nullptr;
      bytes_ = 0;
    }
    Refused refused() const { return refused_; }
    std::size_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t sender_ = 0;
    std::size_t bytes_ = 0;
    Refused refused_ = Refused::kNot;
  };

 private:
  // Takes `n` bytes, `for_sender` of them (or of those the lease already
  // holds) counted for `sender`.
  Refused Take(std::size_t n, std::uint64_t sender, std::size_t for_sender) {
    if (n == 0) return Refused::kNot;
    const bool by_sender = for_sender != 0 && per_sender_ != 0;
    std::unique_lock<std::mutex> lock;
    if (by_sender) {
      lock = std::unique_lock(mu_);
      const auto it = by_sender_.find(sender);
      const std::size_t held = it == by_sender_.end() ? 0 : it->second;
      if (for_sender > per_sender_ || held > per_sender_ - for_sender) return Refused::kSender;
    }
    std::size_t cur = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - cur) return Refused::kBudget;
    } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    if (by_sender) by_sender_[sender] += for_sender;
    return Refused::kNot;
  }
  void Give(std::size_t n, std::uint64_t sender, std::size_t for_sender) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    if (for_sender == 0 || per_sender_ == 0) return;
    std::lock_guard lock(mu_);
    if (auto it = by_sender_.find(sender); it != by_sender_.end() && (it->second -= for_sender) == 0) {
      by_sender_.erase(it);
    }
  }

  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
  const std::size_t per_sender_;
  std::mutex mu_;  // guards by_sender_
  std::unordered_map<std::uint64_t, std::size_t> by_sender_;
};

}  // namespace platform::http
