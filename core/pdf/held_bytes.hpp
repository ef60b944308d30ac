// What one document's store holds beside the objects it hands out (decoded
// object streams and the decoders reading them, their member tables, the
// storage kept for the next decoding), counted against one bound and given
// up oldest first. Not locked: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <list>

namespace vl::pdf::detail {

class HeldBytes {
 public:
  // Something that holds bytes it can give up and make again: it says what
  // it holds through hold(), and give_up() drops all of it.
  class Holder {
   public:
    virtual ~Holder() = default;
    // Drops everything counted; the owner calls nothing of this class from
    // here.
    virtual void give_up() = 0;

   private:
    friend class HeldBytes;
    std::size_t counted_ = 0;
    bool listed_ = false;
    std::list<Holder*>::iterator at_;
  };

  // The bound of one document: 2 MiB. 5,000 pages of 18 annotations
  // written by qpdf stand in 951 object streams, 14.4 MiB decoded: kept all,
  // the first page took 63 MiB at its peak and 2.0 x mutool's CPU (fresh
  // pages for every stream); at 2 MiB, 45 MiB and 1.4 x. Streams of
  // 150 MiB each are read as far as their members end, within this.
  static constexpr std::size_t kBound = std::size_t{2} << 20;

  explicit HeldBytes(std::size_t bound = kBound) : bound_(bound) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // `h` now holds `bytes` and is the newest; the oldest others are given up
  // until all fit the bound. `h` itself stays, however large, until
  // settle(): its owner is using it.
  void hold(Holder& h, std::size_t bytes) {
    held_ = held_ - h.counted_ + bytes;
    h.counted_ = bytes;
    if (h.listed_) order_.erase(h.at_);
    h.at_ = order_.insert(order_.end(), &h);
    h.listed_ = true;
    while (held_ > bound_ && order_.front() != &h) give_up(*order_.front());
  }
  // `h` gave up what it held by itself (or is going away).
  void release(Holder& h) {
    held_ -= h.counted_;
    h.counted_ = 0;
    if (h.listed_) order_.erase(h.at_);
    h.listed_ = false;
  }
  // Once nothing is in use: the oldest given up until all fit the bound,
  // the newest too where it alone is larger.
  void settle() {
    while (held_ > bound_ && !order_.empty()) give_up(*order_.front());
  }
  std::size_t held() const { return held_; }
  std::size_t bound() const { return bound_; }

 private:
  void give_up(Holder& h) {
    release(h);
    h.give_up();
  }
  std::size_t bound_;
  std::size_t held_ = 0;
  std::list<Holder*> order_;  // oldest first
};

}  // namespace vl::pdf::detail
