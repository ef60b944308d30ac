// A parsed document made smaller in place: images measured on the pages and
// recompressed on up to four workers, unfiltered streams deflated, identical
// streams merged, and whatever nothing reaches any more dropped.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/compress/compress.hpp"
#include "core/runtime/task.hpp"

namespace vl::compress {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

inline constexpr unsigned resource_lookup_dicts = 64;  // the page and 63 ancestors
inline constexpr unsigned max_workers = 4;

const PdfDict* dict_of(const pdf::ObjectStore& document, const PdfValue* value) {
  if (!value) return nullptr;
  if (auto r = value->as_ref()) value = document.find(*r);
  return value ? value->dict_or_stream_dict() : nullptr;
}

const PdfDict* page_resources(const pdf::ObjectStore& document, const PdfDict& page) {
  const PdfDict* node = &page;
  for (unsigned looked = 0; node && looked < resource_lookup_dicts; ++looked) {
    if (const PdfValue* r = node->get("Resources")) return dict_of(document, r);
    node = dict_of(document, node->get("Parent"));
  }
  return nullptr;
}

double user_unit(const PdfDict& page) {
  const PdfValue* v = page.get("UserUnit");
  if (!v) return 1;
  auto n = v->as_number();
  return n && std::isfinite(*n) && *n > 0 ? *n : 1;
}

// The page's content streams, in order; none when any part is not a stream.
std::optional<std::vector<const pdf::PdfStream*>> page_streams(const pdf::ObjectStore& document,
                                                              const PdfDict& page) {
  std::vector<const pdf::PdfStream*> out;
  const PdfValue* contents = page.get("Contents");
  if (!contents) return out;
  const PdfValue* resolved = contents;
  if (auto r = contents->as_ref()) resolved = document.find(*r);
  if (!resolved) return std::nullopt;
  std::vector<const PdfValue*> items;
  if (auto array = resolved->as_array())
    for (const PdfValue& item : *array) items.push_back(&item);
  else
    items.push_back(resolved);
  for (const PdfValue* item : items) {
    const PdfValue* target = item;
    if (auto r = item->as_ref()) target = document.find(*r);
    const pdf::PdfStream* stream = target ? target->as_stream() : nullptr;
    if (!stream) return std::nullopt;
    out.push_back(stream);
  }
  return out;
}

// What the page walk counts as done: pages, and forms walked the first time.
std::uint32_t walk_units(const pdf::ObjectStore& document, std::size_t pages) {
  std::uint64_t units = pages;
  for (const auto& [ref, value] : document.objects)
    if (const pdf::PdfStream* s = value.as_stream(); s && s->dict.name_is("Subtype", "Form")) ++units;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, UINT32_MAX));
}

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : std::min(n, max_workers);
}

}  // namespace

Result<CompressStats> compress_document(pdf::ObjectStore& document, CompressLevel level, TaskProgress& progress,
                                        const FileBodies* bodies) {
  CompressStats stats;
  document.prune_unreachable();

  ImageScan scan;
  scan.document = &document;
  scan.target_dpi = target_dpi(level);
  scan.progress = &progress;
  const std::vector<ObjectRef> pages = document.page_list();
  progress.enter_stage(TaskStage::starting, walk_units(document, pages.size()));
  for (const ObjectRef& ref : pages) {
    if (progress.cancelled.load()) break;
    const PdfValue* object = document.find(ref);
    const PdfDict* page = object ? object->as_dict() : nullptr;
    if (!page) {
      progress.unit_done();
      continue;
    }
    const PdfDict* resources = page_resources(document, *page);
    const double u = user_unit(*page);
    auto streams = page_streams(document, *page);
    if (streams) {
      find_page_images(scan, std::move(*streams), resources, Matrix{u, 0, 0, u, 0, 0});
    } else if (const PdfDict* xobjects = resource_xobjects(document, resources)) {
      for (const auto& [name, value] : *xobjects)
        if (auto r = value.as_ref()) {
          scan.unmeasured.insert(*r);
          scan.unwalked.insert(*r);
        }
    }
    if (!progress.cancelled.load()) progress.unit_done();
  }

  ReferenceCounts reference_counts;
  for (const auto& [ref, value] : document.objects) count_references(value, reference_counts);
  for (const auto& [key, value] : document.trailer) count_references(value, reference_counts);
  ReferenceCounts entry_counts;
  for (const auto& [name, ref] : scan.xobject_names) ++entry_counts[ref];
  auto count_of = [](const ReferenceCounts& counts, const ObjectRef& ref) -> std::uint32_t {
    auto found = counts.find(ref);
    return found == counts.end() ? 0 : found->second;
  };

  RefSet keep = scan.unmeasured;
  for (const auto& [form, images] : scan.form_images)
    if (count_of(entry_counts, form) < count_of(reference_counts, form) || scan.unwalked.contains(form))
      keep.insert(images.begin(), images.end());

  std::vector<ImageCandidate> candidates;
  for (const auto& [image, scale] : scan.scale_needed)
    if (!keep.contains(image) && count_of(entry_counts, image) >= count_of(reference_counts, image) &&
        !std::isnan(scale))
      candidates.push_back({image, scale});
  std::sort(candidates.begin(), candidates.end(),
            [](const ImageCandidate& x, const ImageCandidate& y) { return x.image < y.image; });

  progress.enter_stage(TaskStage::images, static_cast<std::uint32_t>(candidates.size()));
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());

  WorkerShared shared{&document, level, &reference_counts, bodies};
  std::atomic<std::size_t> next{0};
  std::mutex replacements_lock;
  std::vector<ImageReplacement> replacements;
  // The first failure of a worker (an allocation refused under a memory
  // limit, a thread the system would not start): the job answers "internal"
  // with it and the program lives on. The other workers stop taking images.
  std::optional<std::string> worker_failure;
  std::atomic<bool> failed{false};
  auto note_failure = [&](std::exception_ptr error) {
    std::lock_guard lock(replacements_lock);
    if (!worker_failure) worker_failure = detail::exception_text(error);
    failed = true;
  };
  {
    std::vector<std::jthread> workers;
    const unsigned count = worker_count();
    try {
      for (unsigned i = 0; i < count; ++i)
        workers.emplace_back([&] {
          try {
            while (!progress.cancelled.load() && !failed.load()) {
              const std::size_t index = next.fetch_add(1);
              if (index >= candidates.size()) break;
              auto replacement = recompress_image(shared, candidates[index]);
              progress.unit_done();
              if (replacement) {
                std::lock_guard lock(replacements_lock);
                replacements.push_back(std::move(*replacement));
              }
            }
          } catch (...) {
            note_failure(std::current_exception());
          }
        });
    } catch (...) {
      note_failure(std::current_exception());
    }
  }
  if (worker_failure) return fail(ErrorCode::internal, "image worker: " + *worker_failure);
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());

  for (ImageReplacement& r : replacements) {
    document.set(r.image, PdfValue(std::move(r.new_image)));
    if (r.soft_mask && r.new_soft_mask) document.set(*r.soft_mask, PdfValue(std::move(*r.new_soft_mask)));
  }
  stats.images = static_cast<std::uint32_t>(scan.scale_needed.size());
  stats.images_reduced = static_cast<std::uint32_t>(replacements.size());
  replacements.clear();

  progress.enter_stage(TaskStage::saving);
  for (auto& [ref, value] : document.objects) {
    pdf::PdfStream* stream = value.as_stream();
    if (!stream) continue;
    if (stream->dict.has("Filter") || stream->dict.name_is("Type", "Metadata")) continue;
    // An image left in the file is read for this, one at a time.
    std::optional<pdf::PdfStream> held;
    const pdf::PdfStream* source = VL_TRY(loaded_stream(bodies, ref, *stream, held));
    const std::size_t old_length = source->data.size();
    stream->may_compress = true;
    auto z = pdf::flate_compress(source->data, 9);
    if (!z) continue;
    if (z->size() + 19 < old_length) {
      stream->dict.set("Filter", PdfValue::name("FlateDecode"));
      stream->data = std::move(*z);
      stream->data_offset.reset();
      stream->dict.set("Length", PdfValue::integer(static_cast<std::int64_t>(stream->data.size())));
      ++stats.streams_compressed;
    }
  }

  stats.duplicates_removed = VL_TRY(merge_duplicate_streams(document, &progress.cancelled, bodies));
  document.prune_unreachable();
  return stats;
}

}  // namespace vl::compress
