// The editable copy read from the file itself, large images left in it.
//
// Only the file's ends, its cross-reference data and its objects other than
// large images are read into memory (given back once parsed); an
// image's body is never copied into the store and is read, one at a time,
// with pread when a worker or the writer needs it. A file cut
// short or rewritten underneath is then an error, never a fault, as it
// would be through a mapping of the file.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/compress/compress.hpp"
#include "core/files/sparse_file.hpp"

namespace vl::compress {

namespace {

// Images smaller than this are parsed into the store as any other object
// (unfiltered ones too: recognition's scans are often raw pixels).
inline constexpr std::uint64_t smallest_left_in_file = 64u << 10;
// How much of an object is looked at for its dictionary.
inline constexpr std::size_t head_bytes = 16u << 10;
// How far past an image's data its "endstream" is looked for.
inline constexpr std::uint64_t end_bytes = 256;

CommandError changed() { return {ErrorCode::file_unreadable, file_changed_text}; }

bool is_space(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Anonymous memory the size of the file; pages never written cost nothing.
class Region {
 public:
  explicit Region(std::size_t size) : size_(size) {
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<std::uint8_t*>(p);
  }
  ~Region() {
    if (data_) ::munmap(data_, size_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  std::uint8_t* data() const { return data_; }
  pdf::ByteView view() const { return {data_, size_}; }
  // Gives back the whole pages inside [from, from + length).
  void release(std::uint64_t from, std::uint64_t length) const {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = (from + page - 1) / page * page;
    const std::uint64_t end = (from + length) / page * page;
    if (end > first) ::madvise(data_ + first, end - first, MADV_DONTNEED);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

struct ImageAt {
  ObjectRef ref;
  pdf::PdfDict dict;
  std::uint64_t data = 0;  // from the header's base
  std::uint64_t length = 0;
};

// The object at `offset` when it is a large image whose data lies
// exactly where its Length says: "N G obj", its dictionary, "stream", an end
// of line (CR LF or LF), the data, white space, "endstream".
// `ensure` reads a range of the file into `file` when it may not be there
// yet (the head up to `head_bytes` is).
using EnsureRead = std::function<bool(std::uint64_t from, std::uint64_t to)>;
std::optional<ImageAt> image_at(pdf::ByteView file, std::uint32_t num, std::uint16_t gen, std::uint64_t offset,
                                std::uint64_t limit, const EnsureRead& ensure) {
  if (offset >= file.size()) return std::nullopt;
  limit = std::min<std::uint64_t>(limit, file.size());
  const std::uint64_t head_end = std::min<std::uint64_t>(limit, offset + head_bytes);
  const std::uint8_t* d = file.data();
  std::uint64_t p = offset;
  auto number = [&](std::uint64_t& out) {
    const std::uint64_t start = p;
    out = 0;
    while (p < head_end && is_digit(d[p]) && p - start < 10) out = out * 10 + (d[p++] - '0');
    return p > start;
  };
  auto spaces = [&] {
    while (p < head_end && is_space(d[p])) ++p;
  };
  std::uint64_t n = 0, g = 0;
  if (!number(n) || n != num) return std::nullopt;
  spaces();
  if (!number(g) || g != gen) return std::nullopt;
  spaces();
  if (head_end - p < 3 || std::memcmp(d + p, "obj", 3) != 0) return std::nullopt;
  p += 3;
  const std::uint64_t dict_start = p;
  // The first "stream" after which the text before it reads as one
  // dictionary (a string in the dictionary may hold the word).
  for (std::uint64_t at = dict_start; at + 6 <= head_end; ++at) {
    if (std::memcmp(d + at, "stream", 6) != 0 || (at > 0 && d[at - 1] == 'd')) continue;
    auto value = pdf::parse_value(file.subspan(dict_start, at - dict_start));
    if (!value) continue;
    const pdf::PdfDict* dict = value->as_dict();
    if (!dict || !dict->name_is("Subtype", "Image")) return std::nullopt;
    const auto length = dict->get_int("Length");
    if (!length || *length < 0 || static_cast<std::uint64_t>(*length) < smallest_left_in_file) return std::nullopt;
    std::uint64_t data = at + 6;
    if (data < limit && d[data] == '\r') {
      if (data + 1 >= limit || d[data + 1] != '\n') return std::nullopt;  // a bare CR reads two ways
      ++data;
    }
    if (data >= limit || d[data] != '\n') return std::nullopt;
    ++data;
    const auto len = static_cast<std::uint64_t>(*length);
    if (len > limit - data) return std::nullopt;
    std::uint64_t q = data + len;
    if (!ensure(q, std::min(limit, q + end_bytes))) return std::nullopt;
    limit = std::min(limit, q + end_bytes);
    while (q < limit && is_space(d[q])) ++q;
    if (limit - q < 9 || std::memcmp(d + q, "endstream", 9) != 0) return std::nullopt;
    return ImageAt{{num, gen}, *dict, data, len};
  }
  return std::nullopt;
}

// Page-tree nodes whose kids are all references, and a count that agrees
// with the list: the engine's reader then counts the same pages.
bool plain_page_tree(const pdf::ObjectStore& document, std::size_t pages) {
  const pdf::PdfDict* catalog = document.catalog();
  const pdf::PdfValue* root = catalog ? catalog->get("Pages") : nullptr;
  const pdf::PdfDict* node = root ? document.resolve_dict(*root) : nullptr;
  if (!node) return false;
  const pdf::PdfValue* count = node->get("Count");
  const pdf::PdfValue* resolved = count ? document.resolve(*count) : nullptr;
  const std::int64_t* n = resolved ? resolved->as_int() : nullptr;
  if (!n || *n <= 0 || static_cast<std::uint64_t>(*n) != pages) return false;
  for (const auto& [ref, value] : document.objects) {
    const pdf::PdfDict* dict = value.as_dict();
    if (!dict || !dict->name_is("Type", "Pages")) continue;
    const pdf::PdfValue* kids = dict->get("Kids");
    const pdf::PdfValue* list = kids ? document.resolve(*kids) : nullptr;
    if (const pdf::PdfArray* array = list ? list->as_array() : nullptr)
      for (const pdf::PdfValue& kid : *array)
        if (!kid.as_ref()) return false;
  }
  return true;
}

}  // namespace

FileBodies::~FileBodies() = default;

void FileBodies::add(ObjectRef ref, Extent extent, std::uint64_t store_offset) {
  extents_[ref] = Held{extent, store_offset};
}

const FileBodies::Extent* FileBodies::left_in_file(ObjectRef ref, const pdf::PdfStream& stream) const {
  if (!stream.data.empty() || !stream.data_offset) return nullptr;
  auto found = extents_.find(ref);
  if (found == extents_.end() || found->second.store_offset != *stream.data_offset) return nullptr;
  return &found->second.extent;
}

Result<pdf::Bytes> FileBodies::read(const Extent& extent) const {
  pdf::Bytes out;
  VL_TRY(read_onto(extent, out));
  return out;
}

Result<void> FileBodies::read_onto(const Extent& extent, pdf::Bytes& out) const {
  const std::size_t before = out.size();
  out.resize(before + static_cast<std::size_t>(extent.length));
  if (!file_->read(out.data() + before, static_cast<std::size_t>(extent.length), extent.offset)) {
    out.resize(before);
    return std::unexpected(changed());
  }
  return {};
}

std::optional<std::uint64_t> FileBodies::length_elsewhere(ObjectRef ref, const pdf::PdfStream& stream) const {
  const Extent* extent = left_in_file(ref, stream);
  return extent ? std::optional(extent->length) : std::nullopt;
}

Result<void> FileBodies::read_data(ObjectRef ref, const pdf::PdfStream& stream, std::uint64_t at,
                                   std::span<std::uint8_t> out) const {
  const Extent* extent = left_in_file(ref, stream);
  if (!extent) return fail(ErrorCode::internal, "no stream data left in the file for this object");
  if (at > extent->length || out.size() > extent->length - at)
    return fail(ErrorCode::internal, "stream data of another length than announced");
  if (!file_->read(out.data(), out.size(), extent->offset + at)) return std::unexpected(changed());
  return {};
}

Result<void> FileBodies::fill(pdf::ObjectStore& document) const {
  for (auto& [ref, value] : document.objects) {
    pdf::PdfStream* stream = value.as_stream();
    if (!stream) continue;
    if (const Extent* extent = left_in_file(ref, *stream)) stream->data = VL_TRY(read(*extent));
  }
  return {};
}

std::uint64_t stream_length(const FileBodies* bodies, ObjectRef ref, const pdf::PdfStream& stream) {
  if (bodies)
    if (const FileBodies::Extent* extent = bodies->left_in_file(ref, stream)) return extent->length;
  return stream.data.size();
}

Result<const pdf::PdfStream*> loaded_stream(const FileBodies* bodies, ObjectRef ref, const pdf::PdfStream& stream,
                                            std::optional<pdf::PdfStream>& held) {
  const FileBodies::Extent* extent = bodies ? bodies->left_in_file(ref, stream) : nullptr;
  if (!extent) return &stream;
  held.emplace(stream.dict, VL_TRY(bodies->read(*extent)));
  held->data_offset = stream.data_offset;
  return &*held;
}

namespace {

// Where the file ends up in memory: whole, or (`sparse`) only its first and
// last bytes, then each object's head and every object but a large image.
inline constexpr std::uint64_t sparse_head = 4u << 10, sparse_tail = 1u << 20;

struct Attempt {
  std::optional<pdf::ObjectStore> store;
  std::vector<ImageAt> images;
  std::uint64_t base = 0;
};

// Nothing when the file does not read this way (the caller tries the next
// way); an error only when the file could not be read as large as it was.
Result<Attempt> read_objects(SparseFile& source, const Region& region, std::uint64_t size, bool sparse,
                             const std::atomic<bool>* cancel) {
  const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
  auto read = [&](std::uint64_t from, std::uint64_t to) -> bool {
    to = std::min(to, size);
    return from >= to || source.read(region.data() + from, static_cast<std::size_t>(to - from), from);
  };
  if (sparse) {
    if (!read(0, sparse_head) || !read(size - std::min(size, sparse_tail), size)) return std::unexpected(changed());
  } else if (!read(0, size)) {
    return std::unexpected(changed());
  }
  pdf::ParseOptions options;
  options.require_clean_end = true;
  // A file of a million objects takes seconds to read: a cancel is answered
  // within a few thousand objects.
  options.stopped = cancelled;
  auto index = pdf::read_xref_index(region.view(), options);
  if (cancelled()) return std::unexpected(cancelled_error());
  if (!index || index->trailer.has("Encrypt")) return Attempt{};
  const std::uint64_t base = index->offset_base;
  const pdf::ByteView file = region.view().subspan(static_cast<std::size_t>(base));

  std::unordered_set<std::uint32_t> parsed;
  Attempt out;
  out.base = base;
  std::size_t seen = 0;
  for (const auto& [num, location] : index->objects) {
    if ((++seen & 4095) == 0 && cancelled()) return std::unexpected(cancelled_error());
    if (location.in_object_stream) {
      parsed.insert(num);
      continue;
    }
    const std::uint64_t at = location.offset, limit = index->read_limit(at);
    if (sparse && !read(base + at, base + std::min(limit, at + head_bytes))) return std::unexpected(changed());
    if (location.index <= 0xFFFF)
      if (auto image = image_at(file, num, static_cast<std::uint16_t>(location.index), at, limit,
                                [&](std::uint64_t from, std::uint64_t to) {
                                  return !sparse || read(base + from, base + to);
                                })) {
        out.images.push_back(std::move(*image));
        continue;
      }
    if (sparse && limit > at + head_bytes && !read(base + at + head_bytes, base + limit))
      return std::unexpected(changed());
    parsed.insert(num);
  }
  if (!sparse)
    for (const ImageAt& image : out.images) region.release(base + image.data, image.length);
  auto store = pdf::parse_document_objects(region.view(), parsed, options);
  if (!store && store.error().code == ErrorCode::cancelled) return std::unexpected(store.error());
  if (!store || store->encryption || store->recovered || !store->repairs.empty()) return Attempt{};
  out.store = std::move(*store);
  return out;
}

}  // namespace

Result<std::optional<EditableCopy>> read_file_copy(const std::string& path, const std::atomic<bool>* cancel) {
  auto opened = SparseFile::open(path);
  if (!opened) return std::optional<EditableCopy>{};  // the engine's copy says why
  auto bodies = std::make_shared<FileBodies>(std::move(*opened));
  SparseFile& file = bodies->file();
  const std::uint64_t size = file.size();
  if (size == 0 || size > largest_input_file) return std::optional<EditableCopy>{};

  // Sparse first: on 50 photographs (206 MB) reading the whole file was 80 %
  // of declining (3.8 s, a page fault and a copy for every byte). A file
  // whose sections or objects do not read cleanly that way (an earlier
  // revision's table in the middle, data running past the next object) is
  // read whole; one that does not read cleanly whole goes to the engine.
  Attempt attempt;
  for (const bool sparse : {true, false}) {
    Region region(static_cast<std::size_t>(size));
    if (!region.data()) return std::optional<EditableCopy>{};
    attempt = VL_TRY(read_objects(file, region, size, sparse, cancel));
    if (attempt.store) break;
  }
  if (!attempt.store) return std::optional<EditableCopy>{};
  pdf::ObjectStore& store = *attempt.store;
  for (ImageAt& image : attempt.images) {
    pdf::PdfStream stream(std::move(image.dict), {});
    stream.data_offset = image.data;
    bodies->add(image.ref, {attempt.base + image.data, image.length}, image.data);
    store.set(image.ref, pdf::PdfValue(std::move(stream)));
  }
  const std::size_t pages = store.page_list().size();
  if (!plain_page_tree(store, pages)) return std::optional<EditableCopy>{};

  EditableCopy copy;
  copy.document = std::move(store);
  copy.file_size = size;
  copy.page_count = static_cast<std::uint32_t>(pages);
  copy.is_protected = false;
  copy.bodies = std::move(bodies);
  // Each body read checks the file again; this catches a change while it
  // was read and parsed.
  if (file.changed()) return std::unexpected(changed());
  return std::optional<EditableCopy>(std::move(copy));
}

}  // namespace vl::compress
