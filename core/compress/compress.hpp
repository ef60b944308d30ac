// Compression of an open document's file, and the editable copy that both
// long jobs (compression and text recognition) rewrite: a plain copy of the
// file from the engine, parsed into the object model, changed in memory and
// written back in the compact layout, protected again and verified by the
// engine before it is handed out.
//
//   load_editable_copy / is_signed_document / save_editable_copy
//   compress_job       the blocking body of compress_pdf
//   compress_document  images measured, recompressed on up to four workers,
//                      unfiltered streams deflated, duplicates merged
//   find_page_images   the drawn size of every image, through forms
//   recompress_image   one image made smaller, or nothing
//   resample_image     area-averaging resampler (also used by recognition)
//   merge_duplicate_streams
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/files/sparse_file.hpp"
#include "core/base/json.hpp"
#include "core/engine/engine.hpp"
#include "core/pdf/pdf.hpp"
#include "core/runtime/jobs.hpp"

namespace vl::compress {

using pdf::ObjectRef;
using pdf::ObjectRefHash;

// ---------------------------------------------------------------- editable copy

inline constexpr std::uint64_t largest_input_file = 1ull << 30;  // 1 GiB, accepted
// Every permission a standard security handler can grant (print, modify,
// copy, annotate, fill forms, accessibility, assemble, high-quality print).
inline constexpr std::uint32_t full_permission_word = 3900;

// Image data left in the file while the job works: the editable copy of an
// unprotected file that reads cleanly is parsed straight from the file, and
// every large image keeps only its dictionary in the store (empty
// data, `data_offset` set) with its place here. Read one at a time when
// needed, each read checked against the file as it was opened: on 50 photos
// (162 MB) the copy held every body twice (the engine's file and the store's
// copy), 322 MiB at the peak.
class FileBodies : public pdf::StreamDataSource {
 public:
  struct Extent {
    std::uint64_t offset = 0;  // in the file, from its first byte
    std::uint64_t length = 0;
  };
  explicit FileBodies(std::unique_ptr<SparseFile> file) : file_(std::move(file)) {}
  ~FileBodies();
  FileBodies(const FileBodies&) = delete;
  FileBodies& operator=(const FileBodies&) = delete;

  void add(ObjectRef ref, Extent extent, std::uint64_t store_offset);
  // The extent of a stream whose data is still in the file: `stream` is the
  // store's object at `ref`, not yet replaced.
  const Extent* left_in_file(ObjectRef ref, const pdf::PdfStream& stream) const;
  // The stream's data as the file holds it; "file_unreadable" with the
  // changed-file text when the file is not the one opened.
  Result<pdf::Bytes> read(const Extent& extent) const;
  // Fills in the data of every stream still left in the file.
  Result<void> fill(pdf::ObjectStore& document) const;
  // For the writer, which reads each body from the file as it reaches it.
  std::optional<std::uint64_t> length_elsewhere(ObjectRef ref, const pdf::PdfStream& stream) const override;
  Result<void> read_data(ObjectRef ref, const pdf::PdfStream& stream, std::uint64_t at,
                         std::span<std::uint8_t> out) const override;
  std::size_t size() const { return extents_.size(); }
  SparseFile& file() const { return *file_; }

 private:
  // Appends the extent's bytes to `out`; on failure `out` is as it was.
  Result<void> read_onto(const Extent& extent, pdf::Bytes& out) const;
  struct Held {
    Extent extent;
    std::uint64_t store_offset = 0;
  };
  // Every read of the file, the structure's too, goes through it, so that a
  // touch that changed none of those bytes reads on.
  std::unique_ptr<SparseFile> file_;
  std::unordered_map<ObjectRef, Held, ObjectRefHash> extents_;
};

// The length of a stream's data, in the store or left in the file.
std::uint64_t stream_length(const FileBodies* bodies, ObjectRef ref, const pdf::PdfStream& stream);
// A stream with its data read in when it was left in the file; `held` keeps
// the copy for as long as the pointer is used.
Result<const pdf::PdfStream*> loaded_stream(const FileBodies* bodies, ObjectRef ref, const pdf::PdfStream& stream,
                                            std::optional<pdf::PdfStream>& held);

struct EditableCopy {
  pdf::ObjectStore document;
  // The source's folder: the new file is made there when it takes one
  // (the same disk as the source, and as a save beside it), else in the
  // system's temporary folder.
  std::filesystem::path folder;
  // Null when the copy came whole from the engine.
  std::shared_ptr<const FileBodies> bodies;
  std::uint64_t file_size = 0;
  std::uint32_t page_count = 0;
  bool is_protected = false;
};

struct SavedCopy {
  PreparedFile file;  // written as it was made, never held in memory
  bool encrypted = false;
};

// An engine request of a job and its answer to come. A cancel of the job
// while it waits withdraws the request when it is still queued, or tells the
// engine to stop it when it is being served, and the wait answers
// "cancelled" at once: the job never waits for a page of a content bomb, or
// for a plain copy of a file of a million objects, that it no longer wants.
template <class T>
struct EngineCall {
  std::uint64_t ticket = 0;
  ReplyReceiver<T> receiver;

  template <class Make>
  static EngineCall send(EngineShared& engine, std::uint8_t priority, Make make) {
    auto [sender, receiver] = make_reply_slot<T>();
    const std::uint64_t ticket = push_request(engine, priority, make(std::move(sender)));
    return EngineCall{ticket, std::move(receiver)};
  }

  Result<T> wait(EngineShared& engine, const TaskProgress& progress) {
    // The reply has no way to wake on the job's flag, which a cancel only
    // sets: looked at every 10 ms, well within what a user sees.
    while (!receiver.ready()) {
      if (progress.cancelled.load()) {
        withdraw(engine);
        return std::unexpected(cancelled_error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return receiver.wait();
  }

  // Withdrawn when queued, stopped when the engine serves it; the request
  // (and its reply's sender) is dropped outside the queue's lock.
  void withdraw(EngineShared& engine) {
    auto withdrawn = cancel_request(engine, ticket);
  }
};

// Blocks the calling (blocking-pool) thread while the engine works; a cancel
// of `progress` ends the wait.
Result<EditableCopy> load_editable_copy(EngineShared& engine, const std::string& path,
                                        const std::optional<std::string>& password, const TaskProgress& progress);
// The copy read from the file itself, image data left there; none (and the
// engine's plain copy is used) for a protected file, one the parser would
// have to mend, or a page tree the engine may count otherwise. A set
// `cancel` stops the reading soon after ("cancelled").
Result<std::optional<EditableCopy>> read_file_copy(const std::string& path,
                                                   const std::atomic<bool>* cancel = nullptr);
bool is_signed_document(const pdf::ObjectStore& document);
Result<SavedCopy> save_editable_copy(EngineShared& engine, EditableCopy copy,
                                     const std::optional<std::string>& password, const TaskProgress& progress);
// The byte-wise text comparison used for the lowest written version "1.5".
bool version_below(const std::string& version, const std::string& floor);

// ---------------------------------------------------------------- levels

enum class CompressLevel : std::uint8_t { small = 0, balanced = 1, high = 2 };

double target_dpi(CompressLevel level);    // 100, 150, 300
int jpeg_quality(CompressLevel level);     // 60, 75, 85
std::optional<CompressLevel> parse_level(std::string_view text);

struct CompressStats {
  std::uint32_t images = 0;
  std::uint32_t images_reduced = 0;
  std::uint32_t streams_compressed = 0;
  std::uint32_t duplicates_removed = 0;
};

struct CompressResult {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool smaller = false;
  CompressStats stats;
  bool is_signed = false;
  bool is_protected = false;
};

// after <= 0.97 x before, in doubles.
bool worth_keeping(std::uint64_t before, std::uint64_t after);
Json to_json(const CompressResult& result);

Result<CompressResult> compress_job(EngineShared& engine, const std::shared_ptr<TaskRegistry>& tasks,
                                    PreparedSlot& prepared, std::uint64_t task, const std::string& path,
                                    const std::optional<std::string>& password, CompressLevel level);

Result<CompressStats> compress_document(pdf::ObjectStore& document, CompressLevel level,
                                        TaskProgress& progress, const FileBodies* bodies = nullptr);

// ---------------------------------------------------------------- page images

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
std::optional<Matrix> matrix_from_operands(const std::vector<pdf::PdfValue>& operands);
// M applied before C.
Matrix matrix_concat(const Matrix& m, const Matrix& c);

struct XObjectName {
  const pdf::PdfDict* dict = nullptr;
  std::string name;
  bool operator==(const XObjectName&) const = default;
};
struct XObjectNameHash {
  std::size_t operator()(const XObjectName& k) const noexcept {
    return std::hash<const void*>()(k.dict) ^ (std::hash<std::string>()(k.name) * 31);
  }
};

using RefSet = std::unordered_set<ObjectRef, ObjectRefHash>;

struct ImageScan {
  std::vector<ObjectRef> form_stack;
  const pdf::ObjectStore* document = nullptr;
  std::unordered_map<ObjectRef, double, ObjectRefHash> scale_needed;
  RefSet unmeasured;
  std::unordered_map<XObjectName, ObjectRef, XObjectNameHash> xobject_names;
  std::unordered_map<ObjectRef, RefSet, ObjectRefHash> form_images;
  RefSet unwalked;
  double target_dpi = 150;
  // Crafted files can draw one form from another many times over; each
  // operation walked costs one unit, and a form met once the budget is spent
  // is left unwalked (its images are then kept as they are).
  // Every operation read costs one unit, every name recorded one, and every
  // 256 bytes of content decoded one.
  std::uint64_t work_left = 20'000'000;
  // Its cancel flag ends the walk early (looked at every 4,096 operations).
  TaskProgress* progress = nullptr;
  std::uint64_t operations = 0;  // read so far
  // Each XObject dictionary's names are recorded, and its XObjects
  // abandoned, once.
  std::unordered_set<const pdf::PdfDict*> named_dicts, abandoned_dicts;
};

const pdf::PdfDict* resource_xobjects(const pdf::ObjectStore& document, const pdf::PdfDict* resources);
void find_page_images(ImageScan& scan, pdf::ByteView content, const pdf::PdfDict* resources,
                      const Matrix& matrix, unsigned depth);
// The same walk over a page's content streams, decoded and read a piece at a
// time; the content is never held whole.
void find_page_images(ImageScan& scan, std::vector<const pdf::PdfStream*> streams, const pdf::PdfDict* resources,
                      const Matrix& matrix);

// ---------------------------------------------------------------- recompression

struct ImageCandidate {
  ObjectRef image;
  double scale = 1;
};

struct ImageReplacement {
  ObjectRef image;
  pdf::PdfStream new_image;
  std::optional<ObjectRef> soft_mask;
  std::optional<pdf::PdfStream> new_soft_mask;
};

using ReferenceCounts = std::unordered_map<ObjectRef, std::uint32_t, ObjectRefHash>;

struct WorkerShared {
  const pdf::ObjectStore* document = nullptr;
  CompressLevel level = CompressLevel::balanced;
  const ReferenceCounts* reference_counts = nullptr;
  const FileBodies* bodies = nullptr;
};

std::optional<ImageReplacement> recompress_image(const WorkerShared& shared, const ImageCandidate& candidate);

struct ResampleWeights {
  std::size_t start = 0;
  std::vector<float> weights;
};
std::vector<ResampleWeights> resample_weights(std::size_t n, std::size_t m);
std::vector<std::uint8_t> resample_image(const std::uint8_t* pixels, std::size_t width, std::size_t height,
                                         std::size_t channels, std::size_t new_width, std::size_t new_height);
// Rows of an image handed over one at a time, so that no worker holds a
// whole decoded image (a 12,000 x 12,000 photograph is 432 MB; a worker's
// budget is 450 MB). A visitor answers false to stop early.
using RowVisitor = std::function<bool(const std::uint8_t* row)>;
enum class RowsEnd : std::uint8_t { complete, stopped, failed };

// The area-averaging resampler fed one source row at a time; each finished
// target row is appended to `out`. Same arithmetic, in the same order, as
// resample_image, which runs on it.
class RowResampler {
 public:
  RowResampler(std::size_t width, std::size_t height, std::size_t channels, std::size_t new_width,
               std::size_t new_height, std::vector<std::uint8_t>& out);
  void push(const std::uint8_t* row);
  bool done() const { return next_target_ == new_height_; }

 private:
  void finish_target(std::vector<float>& buffer);
  std::size_t width_, channels_, new_width_, new_height_;
  std::vector<ResampleWeights> rows_;
  std::vector<std::size_t> column_start_, column_offset_;  // into column_weights_
  std::vector<float> column_weights_;
  std::size_t next_source_ = 0, next_target_ = 0;
  std::vector<std::vector<float>> open_;  // buffers of targets next_target_, next_target_ + 1, ...
  std::vector<std::uint8_t>& out_;
};

// A baseline JPEG written row by row (the parameters of encode_jpeg_pixels).
class JpegRowWriter {
 public:
  JpegRowWriter(std::uint32_t width, std::uint32_t height, int components, int quality);
  ~JpegRowWriter();
  JpegRowWriter(const JpegRowWriter&) = delete;
  JpegRowWriter& operator=(const JpegRowWriter&) = delete;
  bool write(const std::uint8_t* row);
  // The JPEG once every row was written; nothing after any failure.
  std::optional<std::vector<std::uint8_t>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

RowsEnd decode_jpeg_rows(pdf::ByteView data, std::uint32_t width, std::uint32_t height, int components,
                         const RowVisitor& visit);
std::optional<std::vector<std::uint8_t>> encode_jpeg_pixels(const std::uint8_t* pixels, std::uint32_t width,
                                                            std::uint32_t height, int components, int quality);
// Grey (1) or RGB (3) pixels of a baseline or progressive JPEG, refused when
// its own colour model does not fit `components` or its size is not w x h.
std::optional<std::vector<std::uint8_t>> decode_jpeg_pixels(pdf::ByteView data, std::uint32_t width,
                                                            std::uint32_t height, int components);
bool few_colours(const std::uint8_t* pixels, std::size_t length, int components);
// 1 or 3, or none for a colour space left as it is.
std::optional<int> image_components(const pdf::ObjectStore& document, const pdf::PdfValue& colour_space);
enum class FilterKind : std::uint8_t { none, flate, dct, unsupported };
FilterKind image_filter_kind(const pdf::PdfDict& dict);
pdf::PdfStream new_image_stream(const pdf::PdfDict& old, std::uint32_t width, std::uint32_t height,
                                std::string_view filter, std::vector<std::uint8_t> content);

// ---------------------------------------------------------------- duplicates

using DuplicateMap = std::unordered_map<ObjectRef, ObjectRef, ObjectRefHash>;
// Answers "cancelled" when `cancel` is set while it works (checked every few
// hundred streams); nothing has changed then.
Result<std::uint32_t> merge_duplicate_streams(pdf::ObjectStore& document,
                                              const std::atomic<bool>* cancel = nullptr,
                                              const FileBodies* bodies = nullptr);
void rewrite_references(pdf::PdfValue& value, const DuplicateMap& map);

// One for every reference met in the value (arrays, dictionaries, stream
// dictionaries; never stream data).
void count_references(const pdf::PdfValue& value, ReferenceCounts& counts);

}  // namespace vl::compress
