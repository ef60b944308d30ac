#include "core/engine/render_cache.hpp"

#include <malloc.h>

#include <algorithm>

namespace vl {

// What an image holds in memory: its buffer as the allocator hands it out
// (page-rounded for the large ones, which are mapped on their own) plus the
// shared record around it. Counting only the pixel bytes let the cache hold
// about 10 MiB more than its budget.
std::uint64_t RenderCache::held_bytes(const RenderBitmap& image) {
  if (!image) return 0;
  constexpr std::uint64_t record = 64;  // shared_ptr control block and vector
  const std::uint64_t usable =
      image->empty() ? 0 : malloc_usable_size(const_cast<std::uint8_t*>(image->data()));
  return std::max<std::uint64_t>(usable, image->capacity()) + record;
}

std::size_t RenderRequestHash::operator()(const RenderRequest& r) const noexcept {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(r.doc);
  mix(r.page);
  mix(r.rotation);
  mix(r.page_width);
  mix(r.page_height);
  mix(r.tile.has_value());
  if (r.tile) {
    mix(r.tile->x);
    mix(r.tile->y);
    mix(r.tile->width);
    mix(r.tile->height);
  }
  mix(r.print);
  mix(r.night);
  return static_cast<std::size_t>(h);
}

RenderBitmap RenderCache::lookup(const RenderRequest& request) {
  ++clock_;
  auto found = entries_.find(request);
  if (found == entries_.end()) return nullptr;
  found->second.stamp = clock_;
  return found->second.image;
}

void RenderCache::insert(const RenderRequest& request, RenderBitmap image) {
  const std::uint64_t size = held_bytes(image);
  if (size > budget_) return;
  if (auto same = entries_.find(request); same != entries_.end()) {
    total_ -= held_bytes(same->second.image);
    entries_.erase(same);
  }
  while (total_ + size > budget_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    total_ -= held_bytes(oldest->second.image);
    entries_.erase(oldest);
  }
  ++clock_;
  total_ += size;
  entries_.emplace(request, Entry{std::move(image), clock_});
}

void RenderCache::purge_document(std::uint32_t doc) {
  std::uint64_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.doc == doc) {
      removed += held_bytes(it->second.image);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  total_ -= removed;
}

}  // namespace vl
