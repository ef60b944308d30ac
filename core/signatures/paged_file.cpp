// The checked file's bytes: its structure in one view (core/files'
// FileImage, the data of large streams left in the file) and the signed
// ranges digested from the file in pieces. A 900 MiB signed file (one
// stream of page content) is checked at a peak of 16.7 MiB in 2.5 s of CPU
// (pdfsig: 15.0 MiB, 8.0 s; bench/signatures/check.sh large, load 40-70);
// read whole, it took the file's size and more.
//
// What is left out must be what the check's own parse does not read: the
// view is parsed as the check parses it, and whatever is left out but not
// inside the data of a stream that parse left out (a string that held the
// keywords, an earlier revision's stream, a file the parse had to mend) is
// read in before the check looks, until the parse no longer reaches into
// anything left out. Bytes between objects stay out unless an object the
// parse read runs into them (then it reads them in itself): a 900 MiB file
// whose bulk is one comment was read whole, 929 MB.
//
// A signed file before it is written (the file, then the updates signing
// made for it in memory) is read the same way, so the long-term validation
// update is made over the signed file as the check will read it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/files/sparse_file.hpp"
#include "core/signatures/signatures.hpp"

namespace vl {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
// Rounds of parsing and reading in; each round reads in at least one range,
// and a file still not settled after these is read in whole.
constexpr int kMostRounds = 8;

using Extent = pdf::SparseImage::Extent;

// The data each stream of `doc` left out, in file order.
std::vector<Extent> data_left_out(const ObjectStore& doc) {
  std::vector<Extent> out;
  for (const auto& [ref, value] : doc.objects) {
    const PdfStream* s = value.as_stream();
    if (s && s->left_out && s->data_offset) out.push_back({doc.offset_base + *s->data_offset, s->left_out});
  }
  std::sort(out.begin(), out.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  return out;
}

bool inside_any(const std::vector<Extent>& sorted, const Extent& e) {
  auto after = std::upper_bound(sorted.begin(), sorted.end(), e.offset,
                                [](std::uint64_t at, const Extent& x) { return at < x.offset; });
  if (after == sorted.begin()) return false;
  const Extent& x = *std::prev(after);
  return x.offset <= e.offset && e.end() <= x.end();
}

}  // namespace

void read_in_security_store(pdf::SparseImage& image, const ObjectStore& doc) {
  const PdfDict* catalog = doc.catalog();
  const PdfValue* dss_value = catalog ? catalog->get("DSS") : nullptr;
  const PdfDict* dss = dss_value ? doc.resolve_dict(*dss_value) : nullptr;
  if (!dss) return;
  for (const char* key : {"Certs", "OCSPs", "CRLs"}) {
    const PdfValue* list_value = dss->get(key);
    const PdfValue* list = list_value ? doc.resolve(*list_value) : nullptr;
    const PdfArray* array = list ? list->as_array() : nullptr;
    if (!array) continue;
    for (const PdfValue& item : *array) {
      const PdfValue* resolved = doc.resolve(item);
      const PdfStream* s = resolved ? resolved->as_stream() : nullptr;
      if (s && s->left_out && s->data_offset) {
        const std::uint64_t at = doc.offset_base + *s->data_offset;
        image.restore(at, at + s->left_out);
      }
    }
  }
}

namespace {

// Reads in what the check's parse would look at; false when the file no
// longer reads. Where `kept` is given, the parse of the round that read
// nothing in is kept there: it is the check's own parse of the settled view
// (the same bytes, the same options), which then need not be made again.
bool settle(pdf::SparseImage& image, const std::function<bool()>& stopped, CheckWork* work,
            std::optional<ObjectStore>* kept = nullptr) {
  for (int round = 0; round < kMostRounds; ++round) {
    if (image.left_out().empty()) return true;
    pdf::ParseOptions options = check_parse_options();
    options.image = &image;
    options.stopped = stopped;
    if (work) ++work->whole_parses;
    auto parsed = pdf::parse_document(image.view(), options);
    if (stopped && stopped()) return false;
    // A parse that fails, or mends the file by scanning it, may have read
    // anything.
    if (!parsed || parsed->recovered || !parsed->repairs.empty()) return image.restore_all();
    const std::vector<Extent> covered = data_left_out(*parsed);
    bool read_in = false;
    const std::vector<Extent> gaps = image.left_out();
    for (const Extent& gap : gaps) {
      // Bytes between objects are not read by a parse that found every
      // object where the cross-reference data says; one it read into was
      // read in as it was read.
      if (gap.between_objects || inside_any(covered, gap)) continue;
      if (!image.restore(gap.offset, gap.end())) return false;
      read_in = true;
    }
    if (!read_in) {
      // Only the data of the security store's streams is read in here,
      // which the parse left out and the check reads from the file anyway.
      read_in_security_store(image, *parsed);
      if (kept) kept->emplace(std::move(*parsed));
      return true;
    }
  }
  return image.restore_all();
}

// A file's bytes followed by bytes in memory (an update made for it), the
// file read through its SparseFile without remembering: the first reading
// of the file remembered its bytes, and its changed() answers for both.
class FollowedSource : public pdf::ByteSource {
 public:
  FollowedSource(std::shared_ptr<SparseFile> file, Bytes tail) : file_(std::move(file)), tail_(std::move(tail)) {}
  std::uint64_t size() const override { return file_->size() + tail_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    const std::uint64_t in_file = file_->size();
    std::size_t done = 0;
    if (offset < in_file) {
      done = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), in_file - offset));
      if (!file_->read_unremembered(out.data(), done, offset)) return false;
    }
    if (done == out.size()) return true;
    const std::uint64_t from = offset + done - in_file;
    if (from + (out.size() - done) > tail_.size()) return false;
    std::copy_n(tail_.begin() + static_cast<std::ptrdiff_t>(from), out.size() - done, out.begin() + done);
    return true;
  }

 private:
  std::shared_ptr<SparseFile> file_;
  Bytes tail_;
};

// A file read where it is asked, each read remembered (the changed-file
// rule).
class FileReads : public pdf::ByteSource {
 public:
  explicit FileReads(std::shared_ptr<SparseFile> file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_->size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return file_->read(out.data(), out.size(), offset);
  }

 private:
  std::shared_ptr<SparseFile> file_;
};

}  // namespace

struct FileBytes::State {
  std::shared_ptr<SparseFile> file;
  std::shared_ptr<pdf::SparseImage> image;
  // Whether the view holds what the check's parse reads (settle), and
  // that parse, where settling made one.
  bool settled = false;
  bool keep_parse = false;  // opened for the check (lazily)
  std::optional<ObjectStore> parsed;
  bool unreadable = false;  // the file did not read as large as it was
};

FileBytes::FileBytes() = default;
FileBytes::FileBytes(FileBytes&&) noexcept = default;
FileBytes& FileBytes::operator=(FileBytes&&) noexcept = default;
FileBytes::~FileBytes() = default;

FieldsListed signature_fields_in_file(int fd, const std::function<bool()>& stopped, CheckWork* work) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return FieldsListed::unsure;
  std::shared_ptr<SparseFile> file = SparseFile::adopt(own);
  if (!file) return FieldsListed::unsure;
  const FieldsListed listed = signature_fields_listed(std::make_shared<FileReads>(file), stopped, work);
  return file->changed() ? FieldsListed::unsure : listed;
}

Result<FileBytes> FileBytes::open(int fd, const std::function<bool()>& stopped, CheckWork* work, bool lazily) {
  FileBytes out;
  out.state_ = std::make_unique<State>();
  State& s = *out.state_;
  s.file = SparseFile::adopt(fd);
  if (!s.file) return fail(ErrorCode::file_unreadable, os_error_text("metadata", errno));
  if (std::optional<FileImage> image = FileImage::read(*s.file, 64u << 10, stopped))
    s.image = std::make_shared<pdf::SparseImage>(std::move(image->sparse()));
  if (stopped && stopped()) {
    s.unreadable = true;
    return out;
  }
  if (!s.image && !s.file->changed()) return fail(ErrorCode::file_unreadable, "not enough memory to read the file");
  s.keep_parse = lazily;
  if (!lazily) out.settle(stopped, work);
  return out;
}

bool FileBytes::settle(const std::function<bool()>& stopped, CheckWork* work) const {
  if (!state_) return false;
  State& s = *state_;
  if (!s.settled && !s.unreadable) {
    s.settled = true;
    if (!s.image || !vl::settle(*s.image, stopped, work, s.keep_parse ? &s.parsed : nullptr)) s.unreadable = true;
  }
  if (s.unreadable) s.parsed.reset();
  return !s.unreadable;
}

Result<FileBytes> FileBytes::followed_by(Bytes appended) && {
  if (!state_ || !state_->file) return fail(ErrorCode::internal, "no file");
  FileBytes out;
  out.state_ = std::make_unique<State>();
  State& s = *out.state_;
  s.file = std::move(state_->file);
  // The structure held here goes before the new reading is made: a 16 MiB
  // file of 2,000 small pages peaked at 48 MiB holding both.
  state_.reset();
  if (auto image = pdf::SparseImage::read(std::make_shared<FollowedSource>(s.file, std::move(appended))))
    s.image = std::make_shared<pdf::SparseImage>(std::move(*image));
  if (!s.image && !s.file->changed()) return fail(ErrorCode::file_unreadable, "not enough memory to read the file");
  out.settle({}, nullptr);
  return out;
}

ByteView FileBytes::view() const {
  if (!state_ || !state_->image || state_->unreadable) return {};
  return state_->image->view();
}

std::uint64_t FileBytes::left_out_bytes() const {
  std::uint64_t n = 0;
  if (state_ && state_->image)
    for (const Extent& e : state_->image->left_out()) n += e.length;
  return n;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FileBytes::runs_left_out() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (state_ && state_->image)
    for (const Extent& e : state_->image->left_out())
      if (e.between_objects && !e.unread) out.emplace_back(e.offset, e.length);
  return out;
}

const ObjectStore* FileBytes::parsed() const {
  return state_ && state_->parsed && !state_->unreadable ? &*state_->parsed : nullptr;
}

pdf::SparseImage* FileBytes::image() const {
  return state_ && state_->image && !state_->unreadable ? state_->image.get() : nullptr;
}

std::shared_ptr<pdf::SparseImage> FileBytes::shared_image() const {
  return state_ && !state_->unreadable ? state_->image : nullptr;
}

bool FileBytes::feed(ByteView range, const DigestFeed& feed) const {
  if (range.empty()) return true;
  const ByteView whole = view();
  if (whole.empty() || range.data() < whole.data() || range.data() + range.size() > whole.data() + whole.size())
    return false;
  std::uint64_t at = static_cast<std::uint64_t>(range.data() - whole.data());
  const std::uint64_t end = at + range.size();
  // What the view holds is handed over from there; what it leaves out is
  // read from the file a piece at a time.
  std::vector<std::uint8_t> piece;
  for (const Extent& gap : state_->image->left_out()) {
    if (gap.end() <= at) continue;
    if (gap.offset >= end) break;
    if (gap.offset > at) {
      feed(whole.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(gap.offset - at)));
      at = gap.offset;
    }
    const std::uint64_t until = std::min(end, gap.end());
    piece.resize(kPiece);
    while (at < until) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, until - at));
      if (!state_->image->source()->read(at, std::span(piece).first(n))) return false;
      feed(ByteView(piece).first(n));
      at += n;
    }
  }
  if (at < end) feed(whole.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at)));
  return true;
}

Bytes FileBytes::digest(DigestAlgorithm algorithm, std::initializer_list<ByteView> ranges) const {
  return digest_fed(algorithm, [&](const DigestFeed& sink) {
    for (ByteView range : ranges)
      if (!feed(range, sink)) return false;
    return true;
  });
}

std::uint64_t FileBytes::pieces_read() const { return state_ && state_->file ? state_->file->reads() : 0; }

bool FileBytes::changed() const {
  if (!state_ || !state_->file) return false;
  return state_->file->changed() || state_->unreadable;
}

}  // namespace vl
