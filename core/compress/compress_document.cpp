// A parsed document made smaller in place: images measured on the pages and
// recompressed on up to four workers, unfiltered streams deflated, identical
// streams merged, and whatever nothing reaches any more dropped.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "core/compress/compress.hpp"
#include "core/runtime/task.hpp"

namespace vl::compress {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

// The data of a stream left in the file, deflated as it is read; none when
// zlib fails or the result would be no smaller (then nothing more is held).
Result<std::optional<pdf::Bytes>> deflate_left_in_file(const FileBodies& bodies, ObjectRef ref,
                                                       const pdf::PdfStream& stream, std::uint64_t length) {
  // Value-initialised because zlib reads the allocator fields in deflateInit, where null selects
  // its own allocators.
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return std::optional<pdf::Bytes>();
  // Declared after deflateInit succeeds, so that each later return, the one hidden in VL_TRY
  // included, releases zlib's state.
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  // At most 1 MiB of input is held at once: 2.5 MiB is read as 1, 1 and 0.5. A length of 0 gives
  // an empty buffer, the first pass is also the last, and the size test below then answers none.
  pdf::Bytes out, piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 20)));
  std::uint64_t done = 0;
  for (;;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
    if (n > 0) VL_TRY(bodies.read_data(ref, stream, done, std::span(piece.data(), n)));
    done += n;
    // Known before deflate runs, so the final piece goes in with Z_FINISH and no extra empty round
    // is needed.
    const bool last = done == length;
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    // A full output buffer means zlib may hold more, so it is called again with the same input. On
    // the last piece the loop goes on until the end of the stream is written.
    do {
      const std::size_t at = out.size();
      out.resize(at + (64u << 10));
      z.next_out = out.data() + at;
      z.avail_out = 64u << 10;
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.resize(out.size() - z.avail_out);
      // Z_BUF_ERROR is not treated as a failure: it only says that no progress was possible, as
      // when the previous call filled the buffer exactly.
      if (status == Z_STREAM_ERROR) return std::optional<pdf::Bytes>();
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
    // Tested after each piece, so data that does not shrink is given up once the output reaches
    // the input's length.
    if (out.size() >= length) return std::optional<pdf::Bytes>();
    if (last) return std::optional<pdf::Bytes>(std::move(out));
  }
}

inline constexpr unsigned resource_lookup_dicts = 64;  // the page and 63 ancestors
inline constexpr unsigned max_workers = 4;

const PdfDict* dict_of(const pdf::ObjectStore& document, const PdfValue* value) {
  if (!value) return nullptr;
  if (auto r = value->as_ref()) value = document.find(*r);
  return value ? value->dict_or_stream_dict() : nullptr;
}

const PdfDict* page_resources(const pdf::ObjectStore& document, const PdfDict& page) {
  const PdfDict* node = &page;
  // The limit also ends the climb when a damaged file's Parent links form a loop.
  for (unsigned looked = 0; node && looked < resource_lookup_dicts; ++looked) {
    // The nearest Resources entry wins even when it does not resolve to a dictionary; the
    // ancestors are then not asked.
    if (const PdfValue* r = node->get("Resources")) return dict_of(document, r);
    node = dict_of(document, node->get("Parent"));
  }
  return nullptr;
}

double user_unit(const PdfDict& page) {
  const PdfValue* v = page.get("UserUnit");
  if (!v) return 1;
  auto n = v->as_number();
  // Zero, negative and non-finite units count as 1, since the value becomes the scale of the
  // page's starting matrix.
  return n && std::isfinite(*n) && *n > 0 ? *n : 1;
}

// The page's content streams, in order; none when any part is not a stream.
std::optional<std::vector<const pdf::PdfStream*>> page_streams(const pdf::ObjectStore& document,
                                                              const PdfDict& page) {
  std::vector<const pdf::PdfStream*> out;
  const PdfValue* contents = page.get("Contents");
  // A page without Contents gives an empty list, not none: it draws nothing, which is different
  // from content that cannot be read.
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
    // One bad part rejects the whole page, because sizes measured from the remaining parts could
    // miss a larger use of an image.
    if (!stream) return std::nullopt;
    out.push_back(stream);
  }
  return out;
}

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the count is unknown; two workers are used then.
  // Sixteen cores give 4.
  return n == 0 ? 2 : std::min(n, max_workers);
}

}  // namespace

Result<CompressStats> compress_document(pdf::ObjectStore& document, CompressLevel level, TaskProgress& progress,
                                        const FileBodies* bodies) {
  CompressStats stats;
  // Done before references are counted, so that objects nothing reaches cannot add to the counts
  // and hold images back.
  document.prune_unreachable();

  ImageScan scan;
  scan.document = &document;
  scan.target_dpi = target_dpi(level);
  scan.progress = &progress;
  const std::vector<ObjectRef> pages = document.page_list();
  for (const ObjectRef& ref : pages) {
    // Only leaves the loop; the check after the images stage is entered turns the cancel into the
    // error.
    if (progress.cancelled.load()) break;
    const PdfValue* object = document.find(ref);
    const PdfDict* page = object ? object->as_dict() : nullptr;
    if (!page) continue;
    const PdfDict* resources = page_resources(document, *page);
    const double u = user_unit(*page);
    auto streams = page_streams(document, *page);
    if (streams) {
      find_page_images(scan, std::move(*streams), resources, Matrix{u, 0, 0, u, 0, 0});
    } else if (const PdfDict* xobjects = resource_xobjects(document, resources)) {
      for (const auto& [name, value] : *xobjects)
        if (auto r = value.as_ref()) {
          // The page's content could not be read, so the drawn size of its XObjects is unknown.
          // Images named here are kept as they are, and so are images recorded under forms named
          // here.
          scan.unmeasured.insert(*r);
          scan.unwalked.insert(*r);
        }
    }
  }

  ReferenceCounts reference_counts;
  for (const auto& [ref, value] : document.objects) count_references(value, reference_counts);
  for (const auto& [key, value] : document.trailer) count_references(value, reference_counts);
  // Counts the XObject entries the scan recorded, against reference_counts, which counts
  // references from everywhere. An object with 3 references but 2 recorded entries is also used
  // somewhere the scan did not measure.
  ReferenceCounts entry_counts;
  for (const auto& [name, ref] : scan.xobject_names) ++entry_counts[ref];
  auto count_of = [](const ReferenceCounts& counts, const ObjectRef& ref) -> std::uint32_t {
    auto found = counts.find(ref);
    return found == counts.end() ? 0 : found->second;
  };

  // Images that must not change: those unmeasured, and those inside a form that was not walked or
  // has a reference beyond the recorded entries, since it may be drawn larger there.
  RefSet keep = scan.unmeasured;
  for (const auto& [form, images] : scan.form_images)
    if (count_of(entry_counts, form) < count_of(reference_counts, form) || scan.unwalked.contains(form))
      keep.insert(images.begin(), images.end());

  std::vector<ImageCandidate> candidates;
  // An image qualifies only when each reference to it is accounted for by a recorded entry and its
  // scale is a number.
  for (const auto& [image, scale] : scan.scale_needed)
    if (!keep.contains(image) && count_of(entry_counts, image) >= count_of(reference_counts, image) &&
        !std::isnan(scale))
      candidates.push_back({image, scale});
  // The map's order is unspecified; sorting makes the order in which images are taken the same for
  // the same document.
  std::sort(candidates.begin(), candidates.end(),
            [](const ImageCandidate& x, const ImageCandidate& y) { return x.image < y.image; });

  progress.enter_stage(TaskStage::images, static_cast<std::uint32_t>(candidates.size()));
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());

  // Workers share the document without a lock, so nothing may write to it until they have all
  // ended; replacements are collected and applied afterwards.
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
    // The jthreads join when this block ends, also after a failed start. That is why
    // worker_failure and replacements can be read below without the lock, and why both are
    // declared outside the block.
    std::vector<std::jthread> workers;
    const unsigned count = worker_count();
    try {
      for (unsigned i = 0; i < count; ++i)
        workers.emplace_back([&] {
          try {
            while (!progress.cancelled.load() && !failed.load()) {
              // Each index goes to exactly one worker. The counter may run past the end by one per
              // worker, which the next line catches.
              const std::size_t index = next.fetch_add(1);
              if (index >= candidates.size()) break;
              auto replacement = recompress_image(shared, candidates[index]);
              // Counted whether or not a replacement came out, so progress can reach the total
              // given to enter_stage.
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
  // Looked at before the cancel flag, so a failure is reported even when the job was cancelled
  // too.
  if (worker_failure) return fail(ErrorCode::internal, "image worker: " + *worker_failure);
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());

  for (ImageReplacement& r : replacements) {
    document.set(r.image, PdfValue(std::move(r.new_image)));
    // The mask is replaced only together with its image, as the two were made as a pair.
    if (r.soft_mask && r.new_soft_mask) document.set(*r.soft_mask, PdfValue(std::move(*r.new_soft_mask)));
  }
  // Counts each image with a measured scale, including those kept out of the candidates.
  stats.images = static_cast<std::uint32_t>(scan.scale_needed.size());
  stats.images_reduced = static_cast<std::uint32_t>(replacements.size());
  replacements.clear();

  progress.enter_stage(TaskStage::saving);
  for (auto& [ref, value] : document.objects) {
    pdf::PdfStream* stream = value.as_stream();
    if (!stream) continue;
    if (stream->dict.has("Filter") || stream->dict.name_is("Type", "Metadata")) continue;
    // An image left in the file is deflated from it a piece at a time: read
    // whole first, a 200 MiB raw image took 408 MiB at the peak.
    std::optional<pdf::Bytes> z;
    std::uint64_t old_length = 0;
    stream->may_compress = true;
    if (const std::optional<std::uint64_t> left = bodies ? bodies->length_elsewhere(ref, *stream) : std::nullopt) {
      old_length = *left;
      // A failed read ends the job with its error, while a stream that would not shrink only gives
      // none and is skipped.
      z = VL_TRY(deflate_left_in_file(*bodies, ref, *stream, *left));
    } else {
      old_length = stream->data.size();
      if (auto made = pdf::flate_compress(stream->data, 9)) z = std::move(*made);
    }
    if (!z) continue;
    // Strictly smaller after the 19 bytes are added: 1,000 bytes must deflate to 980 or fewer, as
    // 981 + 19 is no gain.
    if (z->size() + 19 < old_length) {
      stream->dict.set("Filter", PdfValue::name("FlateDecode"));
      stream->data = std::move(*z);
      // A set offset marks data still in the file, so it has to go now that the store holds the
      // deflated bytes.
      stream->data_offset.reset();
      stream->dict.set("Length", PdfValue::integer(static_cast<std::int64_t>(stream->data.size())));
      ++stats.streams_compressed;
    }
  }

  // Runs after the deflating loop, so streams are compared in their final form.
  stats.duplicates_removed = VL_TRY(merge_duplicate_streams(document, &progress.cancelled, bodies));
  document.prune_unreachable();
  return stats;
}

}  // namespace vl::compress
