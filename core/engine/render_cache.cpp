#include "core/engine/render_cache.hpp"

namespace vl {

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
  const std::uint64_t size = image ? image->size() : 0;
  if (size > budget_) return;
  if (auto same = entries_.find(request); same != entries_.end()) {
    total_ -= same->second.image->size();
    entries_.erase(same);
  }
  while (total_ + size > budget_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    total_ -= oldest->second.image->size();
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
      removed += it->second.image->size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  total_ -= removed;
}

}  // namespace vl
