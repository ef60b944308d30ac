// How large every image is drawn: the content of a page (and of the forms it
// draws) is walked with its transformation matrix, and each image records the
// largest scale its uses need to stay at the target resolution.
//
// Content is decoded and read a piece at a time, and only the operations
// that place images are kept while they are looked at: a 102 KB file whose
// content inflates to 50 MB of path operators took 2.6 GB when the whole
// content was parsed first.
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "core/compress/compress.hpp"

namespace vl::compress {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

inline constexpr unsigned deepest_walked_form = 11;  // forms met deeper are not entered
inline constexpr std::size_t content_limit = 256u << 20;  // decoded bytes of one page, or of one form
inline constexpr std::size_t read_piece = 256u << 10;     // decoded bytes read at a time
inline constexpr std::uint32_t operations_between_checks = 4096;
// Saved states (runs of equal ones count once) beyond which content is not
// walked; a matrix is 48 bytes.
inline constexpr std::size_t deepest_saved_states = 1u << 16;
inline constexpr std::size_t bytes_per_work_unit = 256;

std::optional<double> number_of(const PdfValue& v) {
  if (auto i = v.as_int()) return static_cast<double>(*i);
  if (auto r = v.as_real()) return static_cast<double>(*r);
  return std::nullopt;
}

// Every XObject of these resources is then treated as not safely measured.
// Once per dictionary: ten thousand forms sharing the page's resources would
// otherwise each go over all of them.
void abandon(ImageScan& scan, const PdfDict* xobjects) {
  if (!xobjects || !scan.abandoned_dicts.insert(xobjects).second) return;
  for (const auto& [name, value] : *xobjects)
    if (auto ref = value.as_ref()) {
      scan.unmeasured.insert(*ref);
      scan.unwalked.insert(*ref);
    }
}

void record_names(ImageScan& scan, const PdfDict* xobjects) {
  if (!xobjects || !scan.named_dicts.insert(xobjects).second) return;
  for (const auto& [name, value] : *xobjects)
    if (auto ref = value.as_ref()) scan.xobject_names[XObjectName{xobjects, name}] = *ref;
  const std::uint64_t cost = xobjects->size();
  scan.work_left -= std::min(scan.work_left, cost);
}

bool stop_requested(const ImageScan& scan) {
  return scan.progress && scan.progress->cancelled.load(std::memory_order_relaxed);
}

void draw_image(ImageScan& scan, ObjectRef ref, const PdfDict& dict, const Matrix& m) {
  for (const ObjectRef& form : scan.form_stack) scan.form_images[form].insert(ref);
  const PdfValue* wv = dict.get("Width");
  const PdfValue* hv = dict.get("Height");
  const double width = wv ? number_of(*wv).value_or(0) : 0;
  const double height = hv ? number_of(*hv).value_or(0) : 0;
  const double sx = std::hypot(m.a, m.b);
  const double sy = std::hypot(m.c, m.d);
  if (!(width >= 1 && height >= 1 && std::isfinite(sx) && std::isfinite(sy))) {
    scan.unmeasured.insert(ref);
    return;
  }
  const double rx = ((sx / 72) * scan.target_dpi) / width;
  const double ry = ((sy / 72) * scan.target_dpi) / height;
  std::optional<double> r;
  if (!std::isnan(rx)) r = rx;
  if (!std::isnan(ry)) r = r ? std::max(*r, ry) : ry;
  auto [it, inserted] = scan.scale_needed.try_emplace(ref, 0.0);
  if (r && *r > it->second) it->second = *r;
}

// Only a Flate stream without a predictor is inflated a piece at a time;
// any other filter is decoded whole (within the limit).
bool plain_flate(const pdf::PdfStream& stream) {
  const PdfValue* f = stream.dict.get("Filter");
  if (!f) return false;
  const pdf::PdfName* name = f->as_name();
  if (const pdf::PdfArray* a = f->as_array(); a && a->size() == 1) name = (*a)[0].as_name();
  if (!name || name->bytes != "FlateDecode") return false;
  const PdfValue* parms = stream.dict.get("DecodeParms");
  if (!parms) parms = stream.dict.get("DP");
  if (!parms || parms->is_null()) return true;
  const PdfDict* d = parms->as_dict();
  if (const pdf::PdfArray* a = parms->as_array(); a && a->size() == 1) d = (*a)[0].as_dict();
  if (!d) return false;
  const PdfValue* p = d->get("Predictor");
  return !p || (p->as_int() && *p->as_int() == 1);
}

bool unfiltered(const pdf::PdfStream& stream) {
  const PdfValue* f = stream.dict.get("Filter");
  if (!f || f->is_null()) return true;
  const pdf::PdfArray* a = f->as_array();
  return a && a->empty();
}

// The decoded bytes of content streams, in order, each followed by a line
// feed when they are a page's, handed out a piece at a time. Damaged Flate
// data ends where it stops making sense, as the whole decoder ends it.
class ContentSource {
 public:
  ContentSource(std::vector<const pdf::PdfStream*> streams, bool line_feeds)
      : streams_(std::move(streams)), line_feeds_(line_feeds) {}
  ~ContentSource() { close_inflater(); }
  ContentSource(const ContentSource&) = delete;
  ContentSource& operator=(const ContentSource&) = delete;

  bool finished() const { return next_ >= streams_.size() && !open_; }

  // Appends about `want` bytes to `out` (at least one unless finished);
  // false when the content cannot be had or is over the limit.
  bool read(pdf::Bytes& out, std::size_t want) {
    const std::size_t base = out.size();
    while (out.size() == base && !finished()) {
      if (!open_ && !open_next()) return false;
      if (!open_) continue;
      if (!read_open(out, want)) return false;
      if (total_ > content_limit) return false;
    }
    return true;
  }

 private:
  bool open_next() {
    const pdf::PdfStream& s = *streams_[next_++];
    stream_produced_ = 0;
    held_.clear();
    held_at_ = 0;
    if (unfiltered(s)) {
      view_ = s.data;
    } else if (plain_flate(s)) {
      z_ = z_stream{};
      if (inflateInit(&z_) != Z_OK) return false;
      inflating_ = true;
      z_.next_in = const_cast<Bytef*>(s.data.data());
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(s.data.size(), UINT32_MAX));
    } else {
      auto decoded = pdf::decode_stream(s, content_limit - std::min(total_, content_limit));
      if (!decoded) return false;
      held_ = std::move(*decoded);
      view_ = held_;
    }
    open_ = true;
    return true;
  }

  void close_inflater() {
    if (inflating_) inflateEnd(&z_);
    inflating_ = false;
  }

  void end_stream(pdf::Bytes& out) {
    close_inflater();
    held_ = {};
    view_ = {};
    open_ = false;
    if (line_feeds_) {
      out.push_back('\n');
      ++total_;
    }
  }

  bool read_open(pdf::Bytes& out, std::size_t want) {
    if (!inflating_) {
      const std::size_t n = std::min(want, view_.size() - held_at_);
      out.insert(out.end(), view_.begin() + static_cast<std::ptrdiff_t>(held_at_),
                 view_.begin() + static_cast<std::ptrdiff_t>(held_at_ + n));
      held_at_ += n;
      total_ += n;
      if (held_at_ == view_.size()) end_stream(out);
      return true;
    }
    const std::size_t base = out.size();
    out.resize(base + want);
    z_.next_out = out.data() + base;
    z_.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t produced = want - z_.avail_out;
    out.resize(base + produced);
    total_ += produced;
    stream_produced_ += produced;
    if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && z_.avail_in == 0)) {
      end_stream(out);  // whole, or cut short: what came out is kept
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (stream_produced_ == 0) return false;  // corrupt from the start
      end_stream(out);                          // a damaged tail is dropped
    }
    return true;
  }

  std::vector<const pdf::PdfStream*> streams_;
  bool line_feeds_;
  std::size_t next_ = 0;
  bool open_ = false;
  std::size_t total_ = 0, stream_produced_ = 0;
  bool inflating_ = false;
  z_stream z_{};
  pdf::Bytes held_;
  pdf::ByteView view_;
  std::size_t held_at_ = 0;
};

void draw_form(ImageScan& scan, ObjectRef ref, const pdf::PdfStream& form, const PdfDict* resources,
               const Matrix& m, unsigned depth);

// One content stream's walk (a page's, or a form's for one of its uses).
class ContentWalk {
 public:
  ContentWalk(ImageScan& scan, const PdfDict* resources, const Matrix& matrix, unsigned depth)
      : scan_(scan), resources_(resources), xobjects_(resource_xobjects(*scan.document, resources)),
        current_(matrix), depth_(depth) {}

  // False when the content was not walked to its end (abandoned, or over budget, or cancelled).
  bool run(pdf::ByteView whole) {
    charge(whole.size());
    record_names(scan_, xobjects_);
    auto read = pdf::read_content_ops(whole, options(false), visitor());
    if (!read) {
      abandon(scan_, xobjects_);
      return false;
    }
    return !read->stopped;
  }

  bool run(ContentSource& source) {
    record_names(scan_, xobjects_);
    pdf::Bytes window;
    std::size_t want = read_piece;
    for (;;) {
      const std::size_t before = window.size();
      if (!source.read(window, want)) {
        abandon(scan_, xobjects_);
        return false;
      }
      charge(window.size() - before);
      const bool last = source.finished();
      auto read = pdf::read_content_ops(window, options(!last), visitor());
      if (!read) {
        abandon(scan_, xobjects_);
        return false;
      }
      if (read->stopped) return false;
      if (last) return true;
      if (read->consumed == 0) {
        want = std::max(read_piece, window.size());  // one operation longer than what is here
      } else {
        window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(read->consumed));
        want = std::max(read_piece, window.size());
      }
    }
  }

 private:
  struct Saved {
    Matrix matrix;
    std::uint64_t repeats = 1;
  };

  static pdf::ContentReadOptions options(bool more) {
    pdf::ContentReadOptions o;
    o.kept_operands = 6;  // cm takes six; Do looks at the first
    o.keep_inline_data = false;
    o.more_follows = more;
    return o;
  }

  void charge(std::size_t bytes) {
    const std::uint64_t cost = bytes / bytes_per_work_unit;
    scan_.work_left -= std::min(scan_.work_left, cost);
  }

  pdf::ContentVisitor visitor() {
    return [this](pdf::ContentOp& op, std::size_t count) { return operation(op, count); };
  }

  bool give_up() {
    abandon(scan_, xobjects_);
    return false;
  }

  bool operation(const pdf::ContentOp& op, std::size_t count) {
    if (scan_.work_left == 0) return give_up();
    --scan_.work_left;
    ++scan_.operations;
    if (++since_check_ == operations_between_checks) {
      since_check_ = 0;
      if (stop_requested(scan_)) return give_up();
    }
    if (op.op == "q") {
      if (!saved_.empty() && std::memcmp(&saved_.back().matrix, &current_, sizeof(Matrix)) == 0) {
        ++saved_.back().repeats;
      } else {
        if (saved_.size() == deepest_saved_states) return give_up();
        saved_.push_back({current_, 1});
      }
    } else if (op.op == "Q") {
      if (!saved_.empty()) {
        current_ = saved_.back().matrix;
        if (--saved_.back().repeats == 0) saved_.pop_back();
      }
    } else if (op.op == "cm") {
      auto m = count == 6 ? matrix_from_operands(op.operands) : std::nullopt;
      if (!m) return give_up();
      current_ = matrix_concat(*m, current_);
    } else if (op.op == "Do") {
      if (op.operands.empty() || !xobjects_) return true;
      const pdf::PdfName* name = op.operands[0].as_name();
      if (!name) return true;
      const PdfValue* entry = xobjects_->get(name->bytes);
      const ObjectRef* ref = entry ? entry->as_ref() : nullptr;
      if (!ref) return true;
      const PdfValue* object = scan_.document->find(*ref);
      const pdf::PdfStream* stream = object ? object->as_stream() : nullptr;
      if (!stream) return true;
      if (stream->dict.name_is("Subtype", "Image"))
        draw_image(scan_, *ref, stream->dict, current_);
      else if (stream->dict.name_is("Subtype", "Form"))
        draw_form(scan_, *ref, *stream, resources_, current_, depth_);
    }
    return true;
  }

  ImageScan& scan_;
  const PdfDict* resources_;
  const PdfDict* xobjects_;
  Matrix current_;
  std::vector<Saved> saved_;
  unsigned depth_;
  std::uint32_t since_check_ = 0;
};

void draw_form(ImageScan& scan, ObjectRef ref, const pdf::PdfStream& form, const PdfDict* resources,
               const Matrix& m, unsigned depth) {
  if (depth > deepest_walked_form || scan.work_left == 0 || stop_requested(scan)) {
    scan.unwalked.insert(ref);
    return;
  }
  for (const ObjectRef& open : scan.form_stack)
    if (open == ref) {
      scan.unwalked.insert(ref);
      return;
    }
  Matrix form_matrix;
  if (const PdfValue* mv = form.dict.get("Matrix")) {
    const PdfValue* resolved = mv;
    if (auto r = mv->as_ref()) resolved = scan.document->find(*r);
    const pdf::PdfArray* array = resolved ? resolved->as_array() : nullptr;
    auto parsed = array ? matrix_from_operands(*array) : std::nullopt;
    if (!parsed) {
      scan.unwalked.insert(ref);
      return;
    }
    form_matrix = *parsed;
  }
  const PdfDict* form_resources = resources;
  if (const PdfValue* rv = form.dict.get("Resources")) {
    const PdfValue* resolved = rv;
    if (auto r = rv->as_ref()) resolved = scan.document->find(*r);
    if (resolved)
      if (const PdfDict* d = resolved->dict_or_stream_dict()) form_resources = d;
  }
  scan.form_stack.push_back(ref);
  ContentSource source({&form}, false);
  ContentWalk walk(scan, form_resources, matrix_concat(form_matrix, m), depth + 1);
  // A walk cut short (undecodable content, over the limit) leaves the form
  // unwalked: what it recorded before is then kept as it is.
  if (!walk.run(source)) scan.unwalked.insert(ref);
  scan.form_stack.pop_back();
}

}  // namespace

std::optional<Matrix> matrix_from_operands(const std::vector<PdfValue>& operands) {
  if (operands.size() != 6) return std::nullopt;
  double v[6];
  for (int i = 0; i < 6; ++i) {
    auto n = number_of(operands[i]);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    v[i] = *n;
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

Matrix matrix_concat(const Matrix& m, const Matrix& c) {
  return Matrix{m.a * c.a + m.b * c.c,       m.a * c.b + m.b * c.d,
                m.c * c.a + m.d * c.c,       m.c * c.b + m.d * c.d,
                m.e * c.a + m.f * c.c + c.e, m.e * c.b + m.f * c.d + c.f};
}

const PdfDict* resource_xobjects(const pdf::ObjectStore& document, const PdfDict* resources) {
  if (!resources) return nullptr;
  const PdfValue* x = resources->get("XObject");
  if (!x) return nullptr;
  if (auto r = x->as_ref()) x = document.find(*r);
  if (!x) return nullptr;
  return x->dict_or_stream_dict();
}

void find_page_images(ImageScan& scan, pdf::ByteView content, const PdfDict* resources,
                      const Matrix& matrix, unsigned depth) {
  ContentWalk(scan, resources, matrix, depth).run(content);
}

void find_page_images(ImageScan& scan, std::vector<const pdf::PdfStream*> streams, const PdfDict* resources,
                      const Matrix& matrix) {
  ContentSource source(std::move(streams), true);
  ContentWalk(scan, resources, matrix, 0).run(source);
}

}  // namespace vl::compress
