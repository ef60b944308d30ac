// The engine thread's byte-bounded cache of rendered page images, least
// recently used out first.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/engine/records.hpp"

namespace vl {

struct RenderRequestHash {
  std::size_t operator()(const RenderRequest& r) const noexcept;
};

class RenderCache {
 public:
  explicit RenderCache(std::uint64_t budget) : budget_(budget) {}

  RenderBitmap lookup(const RenderRequest& request);  // null on a miss
  void insert(const RenderRequest& request, RenderBitmap image);
  void purge_document(std::uint32_t doc);

  std::uint64_t total() const { return total_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const RenderRequest& request) const { return entries_.count(request) != 0; }
  // The bytes an image is counted with against the budget.
  static std::uint64_t held_bytes(const RenderBitmap& image);

 private:
  struct Entry {
    RenderBitmap image;
    std::uint64_t stamp = 0;
  };
  std::unordered_map<RenderRequest, Entry, RenderRequestHash> entries_;
  std::uint64_t budget_;
  std::uint64_t total_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace vl
