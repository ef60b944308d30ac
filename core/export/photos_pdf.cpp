// Photos to PDF: one page per photo, written front to back by the new-file
// writer into the temporary file of the atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/export/export.hpp"
#include "core/export/photo.hpp"

namespace vl::exporting {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

// Portrait sizes in points: A4 is 210 x 297 mm.
constexpr double a4_width = 595.2756, a4_height = 841.8898;
// 8.5 x 11 inches at 72 points to the inch.
constexpr double letter_width = 612, letter_height = 792;
// Twice the margin of 10 mm (28.3465 points) around the photo.
constexpr double margins = 56.693;

// A missing file or a path through something that is not a directory counts as not found; other
// errors count as unreadable.
CommandError file_error(int err) {
  return {err == ENOENT || err == ENOTDIR ? ErrorCode::file_not_found : ErrorCode::file_unreadable,
          io_error_text(err)};
}

// The photo's bytes, read only from a regular file of at most 100 MiB.
Result<std::vector<std::uint8_t>> read_photo_file(const std::string& path) {
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return fail(ErrorCode::file_not_found, "the path contains a NUL character");
  struct stat info;
  // Looking before opening refuses devices and pipes without opening them, which can itself have
  // effects.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(file_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(ErrorCode::file_unreadable, "not a file");
  if (static_cast<std::uint64_t>(info.st_size) > max_photo_bytes)
    return fail(ErrorCode::too_large, "photo larger than 100 MB");
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the check;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(ErrorCode::file_unreadable, io_error_text(errno));
  // Closes the descriptor on each return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The file may have been swapped between the two looks: the open one counts.
  if (::fstat(fd, &info) != 0) return fail(ErrorCode::file_unreadable, io_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(ErrorCode::file_unreadable, "not a file");
  if (static_cast<std::uint64_t>(info.st_size) > max_photo_bytes)
    return fail(ErrorCode::too_large, "photo larger than 100 MB");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // read may deliver less than was asked for, so the loop goes on from `done`. An interrupted call
  // is repeated, and 0 means the end of the file.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::file_unreadable, io_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // If the file shrank while being read, only the bytes received are kept. If it grew, the part
  // beyond the size seen by fstat is not read.
  bytes.resize(done);
  return bytes;
}

PdfValue ref(pdf::ObjectRef r) { return PdfValue(r); }

}  // namespace

// Example: 4000 x 3000 pixels, orientation 1, on A4 gives a landscape page of 841.8898 x 595.2756.
// The scale is the smaller of 785.1968 / 4000 and 538.5826 / 3000, about 0.1795, so the photo is
// drawn 718.11 x 538.58 points, with its corner at x 61.89, y 28.35.
PhotoPage photo_page_layout(std::uint32_t width, std::uint32_t height, int orientation, Paper paper) {
  // Orientations 5 to 8 include a quarter turn, so the width and height seen are the stored ones
  // swapped. Paper direction and scale must use the seen size.
  const bool sideways = orientation >= 5 && orientation <= 8;
  const double shown_w = sideways ? height : width, shown_h = sideways ? width : height;
  const double pw0 = paper == Paper::a4 ? a4_width : letter_width;
  const double ph0 = paper == Paper::a4 ? a4_height : letter_height;
  const bool landscape = shown_w > shown_h;
  PhotoPage page;
  page.page_width = landscape ? ph0 : pw0;
  page.page_height = landscape ? pw0 : ph0;
  const double s = std::min((page.page_width - margins) / shown_w, (page.page_height - margins) / shown_h);
  const double dw = shown_w * s, dh = shown_h * s;
  const double x0 = (page.page_width - dw) * 0.5, y0 = (page.page_height - dh) * 0.5;
  double m[6];
  // PDF draws an image into the unit square with its first row at the top; the matrix maps that
  // square onto the photo's rectangle. In case 6 the stored top left corner (0, 1) goes to (x0 +
  // dw, y0 + dh), the top right, which is a quarter turn clockwise.
  switch (orientation) {
    case 2: m[0] = -dw, m[1] = 0, m[2] = 0, m[3] = dh, m[4] = x0 + dw, m[5] = y0; break;
    case 3: m[0] = -dw, m[1] = 0, m[2] = 0, m[3] = -dh, m[4] = x0 + dw, m[5] = y0 + dh; break;
    case 4: m[0] = dw, m[1] = 0, m[2] = 0, m[3] = -dh, m[4] = x0, m[5] = y0 + dh; break;
    case 5: m[0] = 0, m[1] = -dh, m[2] = -dw, m[3] = 0, m[4] = x0 + dw, m[5] = y0 + dh; break;
    case 6: m[0] = 0, m[1] = -dh, m[2] = dw, m[3] = 0, m[4] = x0, m[5] = y0 + dh; break;
    case 7: m[0] = 0, m[1] = dh, m[2] = dw, m[3] = 0, m[4] = x0, m[5] = y0; break;
    case 8: m[0] = 0, m[1] = dh, m[2] = -dw, m[3] = 0, m[4] = x0 + dw, m[5] = y0; break;
    // Orientation 1, and whatever lies outside 2 to 8, is drawn upright as stored.
    default: m[0] = dw, m[1] = 0, m[2] = 0, m[3] = dh, m[4] = x0, m[5] = y0; break;
  }
  page.drawing = "q ";
  for (double v : m) page.drawing += pdf::format_real(v) + " ";
  page.drawing += "cm /Im0 Do Q";
  return page;
}

// Writes each object as soon as it is complete and keeps only the page references. After an error
// the sink may already hold part of a document, so the caller must not use its content.
Result<void> photos_to_pdf_file(const std::vector<std::string>& paths, Paper paper, pdf::ByteSink& sink) {
  if (paths.empty() || paths.size() > max_photos) return fail(ErrorCode::invalid_request, "between 1 and 500 photos");
  auto writer = pdf::new_pdf_start(sink);
  if (!writer) return std::unexpected(writer.error());
  // Each page names its parent, but the page tree can be written only when its kids are known. Its
  // number is therefore reserved now and filled in after the loop.
  const std::uint32_t tree = pdf::new_pdf_reserve(*writer);
  pdf::PdfArray kids;
  for (const std::string& path : paths) {
    auto bytes = read_photo_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // The file's bytes are moved in and `photo` ends with the iteration, so memory does not grow
    // with the number of photos.
    auto photo = read_photo(std::move(*bytes));
    if (!photo) return std::unexpected(photo.error());
    const PhotoPage layout = photo_page_layout(photo->width, photo->height, photo->orientation, paper);
    if (photo->mask) {
      // The mask goes first: its reference has to be in the image's dictionary before that image
      // is written.
      auto mask = pdf::new_pdf_add_object(*writer, PdfValue(std::move(*photo->mask)));
      if (!mask) return std::unexpected(mask.error());
      photo->image.dict.set("SMask", ref(*mask));
    }
    auto image = pdf::new_pdf_add_object(*writer, PdfValue(std::move(photo->image)));
    if (!image) return std::unexpected(image.error());
    auto content = pdf::new_pdf_add_object(
        *writer, PdfValue(pdf::make_stream(PdfDict{}, pdf::Bytes(layout.drawing.begin(), layout.drawing.end()))));
    if (!content) return std::unexpected(content.error());
    PdfDict xobjects;
    // The name must match the /Im0 that photo_page_layout puts in the drawing.
    xobjects.set("Im0", ref(*image));
    PdfDict resources;
    resources.set("XObject", PdfValue(std::move(xobjects)));
    PdfDict page;
    page.set("Type", PdfValue::name("Page"));
    page.set("Parent", ref({tree, 0}));
    page.set("MediaBox", PdfValue(pdf::PdfArray{PdfValue::integer(0), PdfValue::integer(0),
                                                PdfValue::real(layout.page_width), PdfValue::real(layout.page_height)}));
    page.set("Resources", PdfValue(std::move(resources)));
    page.set("Contents", ref(*content));
    auto page_ref = pdf::new_pdf_add_object(*writer, PdfValue(std::move(page)));
    if (!page_ref) return std::unexpected(page_ref.error());
    kids.push_back(ref(*page_ref));
  }
  PdfDict pages;
  // Taken before `kids` is moved into the dictionary below.
  const auto count = static_cast<std::int64_t>(kids.size());
  pages.set("Type", PdfValue::name("Pages"));
  pages.set("Kids", PdfValue(std::move(kids)));
  pages.set("Count", PdfValue::integer(count));
  // Fills the number reserved at the start, which the pages already use as Parent.
  if (auto ok = pdf::write_new_object(*writer, tree, PdfValue(std::move(pages))); !ok) return ok;
  PdfDict catalog;
  catalog.set("Type", PdfValue::name("Catalog"));
  catalog.set("Pages", ref({tree, 0}));
  auto root = pdf::new_pdf_add_object(*writer, PdfValue(std::move(catalog)));
  if (!root) return std::unexpected(root.error());
  PdfDict info;
  info.set("Producer", PdfValue::string("Vellora", true));
  auto info_ref = pdf::new_pdf_add_object(*writer, PdfValue(std::move(info)));
  if (!info_ref) return std::unexpected(info_ref.error());
  // Comes last, since the trailer needs the numbers of the catalog and the info dictionary.
  return pdf::write_xref_and_trailer(*writer, root->num, info_ref->num);
}

namespace {

// A 1 MiB buffer in front of the temporary file.
class BufferedFileSink : public pdf::ByteSink {
 public:
  // Reserving the full capacity once means the inserts in write do not reallocate.
  explicit BufferedFileSink(AtomicFile& file) : file_(file) { buffer_.reserve(capacity); }
  Result<void> write(pdf::ByteView bytes) override {
    // What is buffered goes out first, so the bytes reach the file in the order they were written.
    if (buffer_.size() + bytes.size() > capacity)
      if (auto ok = flush(); !ok) return ok;
    // A block of 1 MiB or more skips the buffer. The buffer is empty by then: had it held even one
    // byte, the sum would have passed the capacity and flushed it.
    if (bytes.size() >= capacity) return file_.write(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // Must be called after the last write, since no destructor does it. The buffer is emptied even
  // when the write fails, so a second call does not repeat those bytes.
  Result<void> flush() {
    if (buffer_.empty()) return {};
    auto ok = file_.write(buffer_);
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t capacity = 1 << 20;
  AtomicFile& file_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

// The flush has to come before the commit, or the end of the document would still be in the
// buffer. An error in writing or flushing returns before commit_target is reached.
Result<std::filesystem::path> write_photos_pdf(const std::vector<std::string>& paths, Paper paper,
                                               const SaveTarget& target) {
  auto file = open_target(target);
  if (!file) return std::unexpected(file.error());
  BufferedFileSink sink(*file);
  if (auto ok = photos_to_pdf_file(paths, paper, sink); !ok) return std::unexpected(ok.error());
  if (auto ok = sink.flush(); !ok) return std::unexpected(ok.error());
  return commit_target(*file, target);
}

}  // namespace vl::exporting
