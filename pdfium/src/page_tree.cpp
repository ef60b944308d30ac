// The page list: the pages that can be reached from the page tree, each once,
// with their boxes.
//
// Opening a document reads every page's size, and loading every page
// dictionary through MuPDF for it was 70 % of opening a 20,000-page file
// (0.37 s of CPU against 0.15 s for drawing its first page with `mutool
// draw`): MuPDF builds each dictionary in full, resources and annotations
// included, and most of that time is spent allocating. So page dictionaries
// stored plainly in the file are read here token by token, keeping only what
// the list needs (the kind, /Parent, the boxes, /Rotate and /UserUnit); the
// page is loaded in full when it is drawn. Anything out of the ordinary (a
// page in an object stream, an indirect box, a token MuPDF would refuse or
// repair) is left to MuPDF, so both ways give the same sizes.
#include "pdfium/src/internal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/pdf/lexer.hpp"

namespace vlpdf {

namespace {

enum class TreeKind { skip, node, page };

// What an entry of the page tree is. Lenient like the readers users compare
// us with: a dictionary without /Type is a node when it has /Kids and a page
// otherwise. Throws through fz_throw on an object that cannot be read.
TreeKind tree_kind(fz_context* c, pdf_obj* obj) {
  if (!pdf_is_dict(c, obj)) return TreeKind::skip;
  pdf_obj* type = pdf_dict_get(c, obj, PDF_NAME(Type));
  if (pdf_name_eq(c, type, PDF_NAME(Page))) return TreeKind::page;
  if (pdf_name_eq(c, type, PDF_NAME(Pages))) return TreeKind::node;
  return pdf_is_array(c, pdf_dict_get(c, obj, PDF_NAME(Kids))) ? TreeKind::node : TreeKind::page;
}

TreeKind resolve_kind(fz_context* c, pdf_obj* ref, pdf_obj** obj) {
  TreeKind kind = TreeKind::skip;
  fz_var(kind);
  fz_try(c) {
    *obj = pdf_resolve_indirect(c, ref);
    kind = tree_kind(c, *obj);
  }
  fz_catch(c) { kind = TreeKind::skip; }
  return kind;
}

pdf_obj* kid_at(fz_context* c, pdf_obj* kids, int i) {
  pdf_obj* ref = nullptr;
  fz_var(ref);
  fz_try(c) { ref = pdf_array_get(c, kids, i); }
  fz_catch(c) { ref = nullptr; }
  return ref;
}

pdf_obj* kids_of(fz_context* c, pdf_obj* node, int* len) {
  pdf_obj* kids = nullptr;
  fz_var(kids);
  fz_try(c) {
    kids = pdf_dict_get(c, node, PDF_NAME(Kids));
    *len = pdf_array_len(c, kids);
  }
  fz_catch(c) {
    kids = nullptr;
    *len = 0;
  }
  return kids;
}

// A page dictionary as read from the file's bytes.
struct LightPage {
  int parent = 0;  // /Parent's object number; 0 without one
  bool has_media = false, has_crop = false, has_rotate = false;
  PageBoxes own;
};

// Deeper values are left to MuPDF.
constexpr int kLightDepth = 32;

// Byte classes of the quick scan below: the white space it takes (the
// rarer kinds, form feed and NUL, and comments are left to MuPDF),
// printable bytes that are neither delimiters nor the escape of names, the
// bytes that may end a name or number, and hexadecimal digits.
constexpr unsigned char kWhite = 1, kRegular = 2, kEnds = 4, kHex = 8;
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int ch = 0x21; ch < 0x7F; ++ch) t[ch] = kRegular;
  for (unsigned char ch : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%', '#'}) t[ch] = 0;
  for (unsigned char ch : {' ', '\n', '\r', '\t'}) t[ch] = kWhite | kEnds;
  for (unsigned char ch : {'(', ')', '<', '>', '[', ']', '/'}) t[ch] |= kEnds;
  for (int ch = '0'; ch <= '9'; ++ch) t[ch] |= kHex;
  for (int ch = 'a'; ch <= 'f'; ++ch) t[ch] |= kHex;
  for (int ch = 'A'; ch <= 'F'; ++ch) t[ch] |= kHex;
  return t;
}();

// Reads one object's dictionary token by token: with the object model's
// lexer from the bytes MuPDF's stream holds in memory, else with MuPDF's
// lexer. Every method answers false where the bytes are anything but what
// MuPDF's own parser reads plainly; the caller then asks MuPDF. Throws
// through fz_throw when the file cannot be read.
class LightReader {
 public:
  LightReader(fz_context* c, pdf_document* doc) : c_(c), doc_(doc) {}

  bool page(int num, LightPage* out) {
    pdf_xref_entry* x = pdf_get_xref_entry(c_, doc_, num);
    if (!x || x->obj || x->stm_buf) return false;
    // A document shown through the model: its entries name no place in the
    // file, and the model's object is what MuPDF would be given.
    if (model_) return model_page(num, x->gen, out);
    int64_t at = 0;
    bool with_header = true;
    if (x->type == 'o') {
      // In an object stream: MuPDF would build every object of the stream.
      if (x->ofs <= 0 || x->ofs > INT32_MAX || !open_objstm(static_cast<int>(x->ofs))) return false;
      if (x->gen >= objstm_count_ || objstm_nums_[x->gen] != num) return false;
      stm_ = objstm_stm_;
      at = objstm_first_ + objstm_offsets_[x->gen];
      with_header = false;
    } else {
      if (x->type != 'n' || x->ofs <= 0) return false;
      stm_ = doc_->file;
      at = x->ofs;
    }
    // From the bytes in memory first; from MuPDF's lexer when they hold
    // anything the quick scan is not sure of.
    fz_seek(c_, stm_, at, SEEK_SET);
    if (fz_available(c_, stm_, 1) > 0) {
      win_ = p_ = stm_->rp;
      end_ = stm_->wp;
      win_at_ = at;
      lexer_.emplace(vl::pdf::ByteView(win_, static_cast<size_t>(end_ - win_)));
      quick_ = true;
      unsure_ = false;
      have_back_ = false;
      LightPage quick;
      bool ok = object(num, with_header, &quick);
      quick_ = false;
      if (!unsure_) {
        if (ok) *out = quick;
        return ok;
      }
    }
    fz_seek(c_, stm_, at, SEEK_SET);
    have_back_ = false;
    return object(num, with_header, out);
  }

  void set_buffer(pdf_lexbuf* lb) { lb_ = lb; }
  void set_model(const vl::pdf::ObjectStore* model) { model_ = model; }

  // The page as the model holds it, read as MuPDF would read the objects
  // built from it; false for anything but plain values (MuPDF then builds
  // the page). Building every page dictionary made the first page of a
  // 20,000-page file take four times mutool's time.
  bool model_page(int num, int gen, LightPage* out) {
    namespace pdf = vl::pdf;
    const pdf::ObjectRef page{static_cast<std::uint32_t>(num), static_cast<std::uint16_t>(gen)};
    // What the open's walk of the tree read of the page, where it kept it.
    if (const auto e = model_->objects.page_entries(page)) return kept_page(*e, out);
    // Glanced at for the keys read here, so that no page dictionary is built
    // whole for the list (the model's table gave MuPDF the generation of the
    // object it lists under the number); read whole where the glance is not
    // sure.
    enum Key { kType, kParent, kMediaBox, kCropBox, kRotate, kUserUnit };
    static constexpr std::string_view keys[] = {"Type", "Parent", "MediaBox", "CropBox", "Rotate", "UserUnit"};
    std::optional<pdf::PdfValue> values[std::size(keys)];
    const pdf::PdfDict* d = nullptr;
    if (model_->objects.glance_values(page, keys, values) != pdf::ObjectTable::Glance::State::dictionary) {
      auto it = model_->objects.lower_bound(pdf::ObjectRef{static_cast<std::uint32_t>(num), 0});
      if (it == model_->objects.end() || it->first.num != static_cast<std::uint32_t>(num)) return false;
      d = it->second.as_dict();
      if (!d) return false;
    }
    auto get = [&](Key k) -> const pdf::PdfValue* { return d ? d->get(keys[k]) : values[k] ? &*values[k] : nullptr; };
    const pdf::PdfValue* type = get(kType);
    if (!type || !type->is_name("Page")) return false;
    auto number = [](const pdf::PdfValue& v, float* f) {
      if (auto i = v.as_int()) {
        *f = static_cast<float>(*i);
        return true;
      }
      if (auto r = v.as_real()) {
        *f = static_cast<float>(*r);
        return true;
      }
      return false;
    };
    auto box = [&](const pdf::PdfValue& v, fz_rect* r) {
      const pdf::PdfArray* a = v.as_array();
      if (!a || a->size() < 4) return false;
      float f[4];
      for (int i = 0; i < 4; ++i)
        if (!number((*a)[static_cast<std::size_t>(i)], &f[i])) return false;
      // As MuPDF converts an array to a rectangle.
      *r = fz_make_rect(std::min(f[0], f[2]), std::min(f[1], f[3]), std::max(f[0], f[2]), std::max(f[1], f[3]));
      return true;
    };
    LightPage lp;
    if (const pdf::PdfValue* parent = get(kParent)) {
      const pdf::ObjectRef* ref = parent->as_ref();
      if (!ref || ref->num == 0 || ref->num > INT32_MAX || !model_->find(*ref)) return false;
      lp.parent = static_cast<int>(ref->num);
    }
    if (const pdf::PdfValue* v = get(kMediaBox)) {
      if (!box(*v, &lp.own.media)) return false;
      lp.has_media = true;
    }
    if (const pdf::PdfValue* v = get(kCropBox)) {
      if (!box(*v, &lp.own.crop)) return false;
      lp.has_crop = true;
    }
    if (const pdf::PdfValue* v = get(kRotate)) {
      float f = 0;
      if (!number(*v, &f)) return false;
      lp.has_rotate = true;
      if (auto i = v->as_int()) {
        if (*i < INT32_MIN || *i > INT32_MAX) return false;
        lp.own.rotate = static_cast<int>(*i);
      } else {
        // MuPDF's own rounding of a real to an integer.
        pdf_obj* r = pdf_new_real(c_, f);
        lp.own.rotate = pdf_to_int(c_, r);
        pdf_drop_obj(c_, r);
      }
    }
    if (const pdf::PdfValue* v = get(kUserUnit)) {
      float u = 0;
      if (!number(*v, &u)) return false;
      lp.own.unit = u > 0 ? u : 1;
    }
    *out = lp;
    return true;
  }

  // model_page from what the open kept of the page: the same reading, its
  // numbers made floats by the same rules.
  bool kept_page(const vl::pdf::ObjectTable::PageEntries& e, LightPage* out) {
    using Entries = vl::pdf::ObjectTable::PageEntries;
    auto box = [](const std::array<float, 4>& f) {
      // As MuPDF converts an array to a rectangle.
      return fz_make_rect(std::min(f[0], f[2]), std::min(f[1], f[3]), std::max(f[0], f[2]), std::max(f[1], f[3]));
    };
    LightPage lp;
    if (e.has & Entries::parent) {
      const vl::pdf::ObjectRef& ref = e.parent_ref;
      if (ref.num == 0 || ref.num > INT32_MAX || !model_->find(ref)) return false;
      lp.parent = static_cast<int>(ref.num);
    }
    if (e.has & Entries::media) {
      lp.own.media = box(e.media_box);
      lp.has_media = true;
    }
    if (e.has & Entries::crop) {
      lp.own.crop = box(e.crop_box);
      lp.has_crop = true;
    }
    if (e.has & Entries::rotate) {
      lp.has_rotate = true;
      if (e.has & Entries::rotate_real) {
        // MuPDF's own rounding of a real to an integer.
        pdf_obj* r = pdf_new_real(c_, e.rotate_as_real);
        lp.own.rotate = pdf_to_int(c_, r);
        pdf_drop_obj(c_, r);
      } else {
        lp.own.rotate = e.rotate_int;
      }
    }
    if (e.has & Entries::unit) lp.own.unit = e.user_unit > 0 ? e.user_unit : 1;
    *out = lp;
    return true;
  }

  // Drops the object stream held; call outside any fz_try of this reader.
  void close() {
    fz_drop_stream(c_, objstm_stm_);
    fz_drop_buffer(c_, objstm_buf_);
    fz_free(c_, objstm_nums_);
    fz_free(c_, objstm_offsets_);
    objstm_stm_ = nullptr;
    objstm_buf_ = nullptr;
    objstm_nums_ = nullptr;
    objstm_offsets_ = nullptr;
    objstm_num_ = 0;
    objstm_count_ = 0;
  }

 private:
  static int compare_int(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }

  // Holds object stream `num` decoded, with the number and place of each
  // object in it. One at a time: a tree's pages lie in few streams, in
  // order. A stream that cannot be read, or names an object twice (MuPDF
  // keeps the first), is left to MuPDF.
  bool open_objstm(int num) {
    if (num == objstm_num_) return objstm_stm_ != nullptr;
    close();
    objstm_num_ = num;
    pdf_obj* dict = pdf_load_object(c_, doc_, num);
    int count = pdf_dict_get_int(c_, dict, PDF_NAME(N));
    int first = pdf_dict_get_int(c_, dict, PDF_NAME(First));
    pdf_drop_obj(c_, dict);
    if (count <= 0 || first < 0 || count > (1 << 20)) return false;
    objstm_buf_ = pdf_load_stream_number(c_, doc_, num);
    objstm_nums_ = static_cast<int*>(fz_malloc(c_, sizeof(int) * static_cast<size_t>(count)));
    objstm_offsets_ = static_cast<int64_t*>(fz_malloc(c_, sizeof(int64_t) * static_cast<size_t>(count)));
    fz_stream* header = objstm_stm_ = fz_open_buffer(c_, objstm_buf_);
    stm_ = header;
    have_back_ = false;
    for (int i = 0; i < count; ++i) {
      if (next() != PDF_TOK_INT) return drop_objstm();
      objstm_nums_[i] = static_cast<int>(lb_->i);
      if (next() != PDF_TOK_INT) return drop_objstm();
      objstm_offsets_[i] = lb_->i;
    }
    objstm_count_ = count;
    objstm_first_ = first;
    // The numbers sorted in the offsets' place, to find a repeat.
    int* sorted = static_cast<int*>(fz_malloc(c_, sizeof(int) * static_cast<size_t>(count)));
    memcpy(sorted, objstm_nums_, sizeof(int) * static_cast<size_t>(count));
    qsort(sorted, static_cast<size_t>(count), sizeof(int), compare_int);
    bool repeat = false;
    for (int i = 1; i < count && !repeat; ++i) repeat = sorted[i] == sorted[i - 1];
    fz_free(c_, sorted);
    return repeat ? drop_objstm() : true;
  }

  // Keeps the stream's number (so that it is not read again) but not the
  // stream; answers false.
  bool drop_objstm() {
    int num = objstm_num_;
    close();
    objstm_num_ = num;
    return false;
  }

  enum class Key { other, type, kids, parent, media, crop, rotate, unit };

  bool object(int num, bool with_header, LightPage* out) {
    if (with_header && (next() != PDF_TOK_INT || lb_->i != num || next() != PDF_TOK_INT ||
                        next() != PDF_TOK_OBJ))
      return false;
    return next() == PDF_TOK_OPEN_DICT && top_dict(out);
  }

  pdf_token next() {
    if (have_back_) {
      have_back_ = false;
      return back_;
    }
    return quick_ ? quick_next() : pdf_lex_no_string(c_, stm_, lb_);
  }

  // The quick scan: the tokens of a plain dictionary straight from the
  // bytes in memory, read by the object model's lexer. MuPDF's lexer reads
  // them a call per byte: the 20,000 page dictionaries of a 20,000-page file
  // took 50 ms of CPU of the 190 ms to open it and draw page 1, 33 ms with a
  // scan from memory (medians of 7 fresh processes; reopening in one
  // process, 55 against 30 ms). It takes only tokens MuPDF reads exactly as
  // the model does: anything else (a comment, an escape, a nested string, a
  // number MuPDF might read otherwise, a token running past the bytes at
  // hand) makes it unsure, and the page is read again with MuPDF's lexer.
  static bool white(unsigned char ch) { return (kByteClass[ch] & kWhite) != 0; }
  static bool regular(unsigned char ch) { return (kByteClass[ch] & kRegular) != 0; }
  // What may follow a token that ends at the first byte not its own.
  bool ends_token(const unsigned char* q) const { return q < end_ && (kByteClass[*q] & kEnds) != 0; }
  pdf_token unsure() {
    unsure_ = true;
    return PDF_TOK_ERROR;
  }
  bool all(const unsigned char* from, const unsigned char* to, unsigned char classes) const {
    for (; from < to; ++from)
      if (!(kByteClass[*from] & classes)) return false;
    return true;
  }

  pdf_token quick_next() {
    using vl::pdf::detail::Tok;
    lexer_->seek(static_cast<size_t>(p_ - win_));
    const vl::pdf::detail::Token t = lexer_->next();
    const unsigned char* start = win_ + t.start;
    const unsigned char* stop = win_ + lexer_->pos();
    // Only plain white space before it.
    if (!all(p_, start, kWhite)) return unsure();
    tok_ = start;
    p_ = stop;
    switch (t.kind) {
      case Tok::array_open: return PDF_TOK_OPEN_ARRAY;
      case Tok::array_close: return PDF_TOK_CLOSE_ARRAY;
      case Tok::dict_open: return PDF_TOK_OPEN_DICT;
      case Tok::dict_close: return PDF_TOK_CLOSE_DICT;
      case Tok::string:
        // Hexadecimal digits and white space only; a literal without an
        // escape or a nested parenthesis.
        if (t.hex) return all(start + 1, stop - 1, kHex | kWhite) ? PDF_TOK_STRING : unsure();
        for (const unsigned char* q = start + 1; q < stop - 1; ++q)
          if (*q == '(' || *q == '\\' || *q == '\r') return unsure();
        return PDF_TOK_STRING;
      case Tok::name: {
        const size_t len = static_cast<size_t>(stop - start - 1);
        if (len == 0 || len > 127 || !all(start + 1, stop, kRegular) || !ends_token(stop)) return unsure();
        memcpy(lb_->scratch, start + 1, len);
        lb_->scratch[len] = 0;
        return PDF_TOK_NAME;
      }
      case Tok::integer:
      case Tok::real: return quick_number(t, start, stop);
      case Tok::keyword: {
        if (!all(start, stop, kRegular) || !ends_token(stop)) return unsure();
        const std::string& w = t.text;
        if (w == "R") return PDF_TOK_R;
        if (w == "obj") return PDF_TOK_OBJ;
        if (w == "null") return PDF_TOK_NULL;
        if (w == "true") return PDF_TOK_TRUE;
        if (w == "false") return PDF_TOK_FALSE;
        return unsure();
      }
      default: return unsure();  // the end of the bytes at hand, or an error
    }
  }

  // -?D+ is an integer (up to 9 digits, which no reader reads otherwise),
  // -?D*.D* with a digit a real; anything else is left to MuPDF.
  pdf_token quick_number(const vl::pdf::detail::Token& t, const unsigned char* start, const unsigned char* stop) {
    if (!ends_token(stop)) return unsure();
    const unsigned char* q = start;
    if (*q == '-') ++q;
    int digits = 0;
    for (const unsigned char* d = q; d < stop; ++d) digits += *d >= '0' && *d <= '9';
    if (t.kind == vl::pdf::detail::Tok::integer) {
      if (digits == 0 || digits > 9 || digits != stop - q) return unsure();
      lb_->i = t.integer;
      return PDF_TOK_INT;
    }
    // A sign other than '-' is left to MuPDF.
    if (digits == 0 || digits + 1 != stop - q) return unsure();
    return PDF_TOK_REAL;
  }

  // The value of the real just read: MuPDF's own reading of its bytes.
  float real_value() {
    if (!quick_) return lb_->f;
    fz_seek(c_, stm_, win_at_ + (tok_ - win_), SEEK_SET);
    if (pdf_lex_no_string(c_, stm_, lb_) != PDF_TOK_REAL) {
      unsure_ = true;
      return 0;
    }
    return lb_->f;
  }
  void push_back(pdf_token t) {
    have_back_ = true;
    back_ = t;
  }

  Key key_of(const char* k) {
    switch (k[0]) {
      case 'T': return strcmp(k, "Type") == 0 ? Key::type : Key::other;
      case 'K': return strcmp(k, "Kids") == 0 ? Key::kids : Key::other;
      case 'P': return strcmp(k, "Parent") == 0 ? Key::parent : Key::other;
      case 'M': return strcmp(k, "MediaBox") == 0 ? Key::media : Key::other;
      case 'C': return strcmp(k, "CropBox") == 0 ? Key::crop : Key::other;
      case 'R': return strcmp(k, "Rotate") == 0 ? Key::rotate : Key::other;
      case 'U': return strcmp(k, "UserUnit") == 0 ? Key::unit : Key::other;
      default: return Key::other;
    }
  }

  // A number standing alone as a dictionary value (not the start of a
  // reference).
  bool lone_number(pdf_token t) {
    if (t == PDF_TOK_REAL) return true;
    if (t != PDF_TOK_INT) return false;
    int64_t i = lb_->i;
    pdf_token after = next();
    if (after != PDF_TOK_NAME && after != PDF_TOK_CLOSE_DICT) return false;
    push_back(after);
    lb_->i = i;  // a name leaves the number alone; restore it anyway
    return true;
  }

  bool box(pdf_token t, fz_rect* r) {
    if (t != PDF_TOK_OPEN_ARRAY) return false;
    float v[4];
    int n = 0;
    for (;;) {
      t = next();
      if (t == PDF_TOK_CLOSE_ARRAY) break;
      float f;
      if (t == PDF_TOK_INT)
        f = static_cast<float>(lb_->i);
      else if (t == PDF_TOK_REAL)
        f = real_value();
      else
        return false;
      if (n < 4) v[n] = f;
      ++n;
    }
    if (n < 4) return false;
    // As MuPDF converts an array to a rectangle.
    *r = fz_make_rect(std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                      std::max(v[1], v[3]));
    return true;
  }

  bool top_dict(LightPage* out) {
    bool is_page = false, is_pages = false, has_kids = false;
    for (;;) {
      pdf_token t = next();
      if (t == PDF_TOK_CLOSE_DICT) break;
      if (t != PDF_TOK_NAME) return false;
      Key key = key_of(lb_->scratch);
      t = next();
      switch (key) {
        case Key::other:
          if (!value(t, 1)) return false;
          break;
        case Key::type:
          if (t != PDF_TOK_NAME) return false;
          is_page = strcmp(lb_->scratch, "Page") == 0;
          is_pages = strcmp(lb_->scratch, "Pages") == 0;
          break;
        case Key::kids:
          has_kids = true;
          if (!value(t, 1)) return false;
          break;
        case Key::parent:
          if (t != PDF_TOK_INT) return false;
          out->parent = static_cast<int>(lb_->i);
          if (lb_->i <= 0 || lb_->i > INT32_MAX || next() != PDF_TOK_INT || next() != PDF_TOK_R)
            return false;
          break;
        case Key::media:
          if (!box(t, &out->own.media)) return false;
          out->has_media = true;
          break;
        case Key::crop:
          if (!box(t, &out->own.crop)) return false;
          out->has_crop = true;
          break;
        case Key::rotate:
          if (!lone_number(t)) return false;
          out->has_rotate = true;
          if (t == PDF_TOK_INT) {
            out->own.rotate = static_cast<int>(lb_->i);
          } else {
            // MuPDF's own rounding of a real to an integer.
            pdf_obj* r = pdf_new_real(c_, real_value());
            out->own.rotate = pdf_to_int(c_, r);
            pdf_drop_obj(c_, r);
          }
          break;
        case Key::unit: {
          if (!lone_number(t)) return false;
          float u = t == PDF_TOK_INT ? static_cast<float>(lb_->i) : real_value();
          out->own.unit = u > 0 ? u : 1;
          break;
        }
      }
    }
    // Nodes, and dictionaries whose kind depends on their /Kids, are few:
    // MuPDF reads them.
    if (is_page) return true;
    return !has_kids && !is_pages;
  }

  // Skips a value inside a dictionary whose first token is `t`.
  bool value(pdf_token t, int depth) {
    switch (t) {
      case PDF_TOK_OPEN_ARRAY: return array(depth + 1);
      case PDF_TOK_OPEN_DICT: return dict(depth + 1);
      case PDF_TOK_NAME:
      case PDF_TOK_REAL:
      case PDF_TOK_STRING:
      case PDF_TOK_TRUE:
      case PDF_TOK_FALSE:
      case PDF_TOK_NULL:
        return true;
      case PDF_TOK_INT: {
        pdf_token after = next();
        if (after == PDF_TOK_NAME || after == PDF_TOK_CLOSE_DICT) {
          push_back(after);
          return true;
        }
        return after == PDF_TOK_INT && next() == PDF_TOK_R;
      }
      default:
        return false;
    }
  }

  bool dict(int depth) {
    if (depth > kLightDepth) return false;
    for (;;) {
      pdf_token t = next();
      if (t == PDF_TOK_CLOSE_DICT) return true;
      if (t != PDF_TOK_NAME || !value(next(), depth)) return false;
    }
  }

  bool array(int depth) {
    if (depth > kLightDepth) return false;
    int ints = 0;  // integers just before: two and an R make a reference
    for (;;) {
      pdf_token t = next();
      switch (t) {
        case PDF_TOK_CLOSE_ARRAY: return true;
        case PDF_TOK_INT: ints = std::min(ints + 1, 2); continue;
        case PDF_TOK_R:
          if (ints != 2) return false;
          ints = 0;
          continue;
        case PDF_TOK_OPEN_ARRAY:
          if (!array(depth + 1)) return false;
          break;
        case PDF_TOK_OPEN_DICT:
          if (!dict(depth + 1)) return false;
          break;
        case PDF_TOK_NAME:
        case PDF_TOK_REAL:
        case PDF_TOK_STRING:
        case PDF_TOK_TRUE:
        case PDF_TOK_FALSE:
        case PDF_TOK_NULL:
          break;
        default:
          return false;
      }
      ints = 0;
    }
  }

  fz_context* c_;
  pdf_document* doc_;
  fz_stream* stm_ = nullptr;
  // The quick scan's bytes, where they begin in `stm_`, the place reached
  // and the start of the last token.
  bool quick_ = false, unsure_ = false;
  const unsigned char* win_ = nullptr;
  const unsigned char* end_ = nullptr;
  const unsigned char* p_ = nullptr;
  const unsigned char* tok_ = nullptr;
  int64_t win_at_ = 0;
  std::optional<vl::pdf::detail::Lexer> lexer_;  // over the bytes at hand
  pdf_lexbuf* lb_ = nullptr;
  const vl::pdf::ObjectStore* model_ = nullptr;
  bool have_back_ = false;
  pdf_token back_ = PDF_TOK_EOF;
  int objstm_num_ = 0;  // the object stream held (or last refused)
  fz_buffer* objstm_buf_ = nullptr;
  fz_stream* objstm_stm_ = nullptr;
  int* objstm_nums_ = nullptr;
  int64_t* objstm_offsets_ = nullptr;
  int objstm_count_ = 0;
  int64_t objstm_first_ = 0;
};

// What a page without its own boxes inherits through /Parent `num`, as
// MuPDF's inheritance reads it from the page.
struct Inherited {
  int parent = -1;
  PageBoxes boxes;
};

bool read_inherited(fz_context* c, pdf_document* doc, int parent, Inherited* out) {
  bool ok = true;
  pdf_obj* ref = nullptr;
  fz_var(ok);
  fz_var(ref);
  fz_try(c) {
    if (parent > 0) {
      ref = pdf_new_indirect(c, doc, parent, 0);
      out->boxes = read_boxes(c, ref);
    } else {
      out->boxes = read_boxes(c, nullptr);
    }
    out->boxes.unit = 1;
    out->parent = parent;
  }
  fz_always(c) { pdf_drop_obj(c, ref); }
  fz_catch(c) { ok = false; }
  return ok;
}

// Reads page `num` from the file's bytes into `boxes`; false when MuPDF must.
bool read_light(fz_context* c, pdf_document* doc, LightReader& reader, Inherited& inherited, int num,
                PageBoxes* boxes) {
  LightPage lp;
  bool ok = false;
  fz_var(ok);
  fz_try(c) { ok = reader.page(num, &lp); }
  fz_catch(c) { ok = false; }
  if (!ok) return false;
  if (inherited.parent != lp.parent && !read_inherited(c, doc, lp.parent, &inherited)) {
    inherited.parent = -1;
    return false;
  }
  *boxes = inherited.boxes;
  if (lp.has_media) boxes->media = lp.own.media;
  if (lp.has_crop) boxes->crop = lp.own.crop;
  if (lp.has_rotate) boxes->rotate = lp.own.rotate;
  boxes->unit = lp.own.unit;
  return true;
}

int compare_rev(const void* a, const void* b) {
  const auto* x = static_cast<const pdf_rev_page_map*>(a);
  const auto* y = static_cast<const pdf_rev_page_map*>(b);
  if (x->object != y->object) return x->object < y->object ? -1 : 1;
  return x->page < y->page ? -1 : (x->page > y->page ? 1 : 0);
}

// Hands the page list to MuPDF: its page lookups by number and by object then
// use the list instead of walking the tree by the tree's own /Count values
// (which hostile files set to anything), and its page count is the list's.
// Needs every page to be an indirect object.
void install_maps(fz_context* c, Document* d) {
  pdf_document* doc = d->pdf;
  int n = static_cast<int>(d->pages.size());
  doc->linear_page_count = n;
  if (n == 0 || doc->page_map_nesting != 0 || doc->fwd_page_map || doc->rev_page_map) return;
  for (const PageSlot& s : d->pages)
    if (s.num <= 0) return;
  int* fwd = nullptr;
  pdf_rev_page_map* rev = nullptr;
  fz_var(fwd);
  fz_var(rev);
  fz_try(c) {
    fwd = static_cast<int*>(fz_malloc(c, sizeof(int) * d->pages.size()));
    rev = static_cast<pdf_rev_page_map*>(fz_malloc(c, sizeof(pdf_rev_page_map) * d->pages.size()));
  }
  fz_catch(c) {
    fz_free(c, fwd);
    fz_free(c, rev);
    return;
  }
  for (int i = 0; i < n; ++i) {
    fwd[i] = d->pages[i].num;
    rev[i].page = i;
    rev[i].object = d->pages[i].num;
  }
  qsort(rev, d->pages.size(), sizeof *rev, compare_rev);
  doc->fwd_page_map = fwd;
  doc->rev_page_map = rev;
  doc->map_page_count = n;
  doc->page_map_nesting = 1;
  d->maps_installed = true;
}

// Object number (or inline dictionary) to index; a page listed twice is
// found at its last place. Made when first asked for, not with the list:
// opening 50,000 pages numbered up to a million held 5.2 MiB of it at the
// first page's peak (heaptrack), which asks no page its index. Out of
// memory, no page has an index.
void index_pages(Document* d) {
  d->index_by_num.clear();
  d->index_by_obj.clear();
  try {
    // Sized once, to the highest number listed.
    int highest = 0;
    for (const PageSlot& s : d->pages) highest = std::max(highest, s.num);
    if (highest > 0) d->index_by_num.assign(static_cast<size_t>(highest) + 1, -1);
    for (size_t i = 0; i < d->pages.size(); ++i) {
      const PageSlot& s = d->pages[i];
      if (s.num > 0) {
        d->index_by_num[s.num] = static_cast<int>(i);
      } else {
        d->index_by_obj.emplace(s.obj, static_cast<int>(i));
      }
    }
  } catch (...) {
    d->index_by_num = {};
    d->index_by_obj = {};
  }
  d->indexes_stale = false;
}

// Takes the page list back from MuPDF: its page maps no longer match.
void remove_maps(fz_context* c, Document* d) {
  if (!d->pdf) return;
  d->pdf->linear_page_count = 0;
  if (!d->maps_installed) return;
  fz_free(c, d->pdf->fwd_page_map);
  fz_free(c, d->pdf->rev_page_map);
  d->pdf->fwd_page_map = nullptr;
  d->pdf->rev_page_map = nullptr;
  d->pdf->map_page_count = 0;
  d->pdf->page_map_nesting = 0;
  d->maps_installed = false;
}

// Writes the page list as a tree of one level under the root node: every
// page listed in order with the true /Count, each pointing back to the root,
// a page listed twice written the second time as a copy of its own. Throws
// through fz_throw; call inside fz_try.
void write_flat_tree(fz_context* c, Document* d, std::vector<char>& placed) {
  pdf_document* doc = d->pdf;
  pdf_obj* catalog = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
  pdf_obj* root = pdf_dict_get(c, catalog, PDF_NAME(Pages));
  if (!pdf_is_indirect(c, root) || tree_kind(c, pdf_resolve_indirect(c, root)) != TreeKind::node) {
    root = pdf_add_new_dict(c, doc, 3);
    pdf_dict_put(c, root, PDF_NAME(Type), PDF_NAME(Pages));
    pdf_dict_put_drop(c, catalog, PDF_NAME(Pages), root);
  }
  const int n = static_cast<int>(d->pages.size());
  // What each page inherits goes onto the page before any parent changes.
  for (int i = 0; i < n; ++i) push_down_inherited(c, page_obj_at(c, d, i));
  pdf_obj* kids = pdf_new_array(c, doc, std::max(n, 1));
  pdf_dict_put_drop(c, root, PDF_NAME(Kids), kids);
  for (int i = 0; i < n; ++i) {
    PageSlot& s = d->pages[i];
    pdf_obj* page = page_obj_at(c, d, i);
    if (s.num > 0 && static_cast<size_t>(s.num) < placed.size() && placed[s.num]) {
      pdf_obj* copy = pdf_add_object_drop(c, doc, pdf_copy_dict(c, page));
      pdf_drop_obj(c, s.obj);
      s.obj = pdf_keep_obj(c, pdf_resolve_indirect(c, copy));
      s.num = pdf_to_num(c, copy);
      s.has_boxes = false;
      pdf_drop_obj(c, copy);
      page = s.obj;
    }
    if (s.num > 0 && static_cast<size_t>(s.num) < placed.size()) placed[s.num] = 1;
    pdf_dict_put(c, page, PDF_NAME(Parent), root);
    if (s.num > 0) {
      pdf_array_push_drop(c, kids, pdf_new_indirect(c, doc, s.num, 0));
    } else {
      pdf_array_push(c, kids, page);
    }
  }
  pdf_dict_put_int(c, root, PDF_NAME(Count), n);
  pdf_dict_del(c, root, PDF_NAME(Parent));
}

// Whether kid `index` of node `num` is a reference in the model's reading.
bool model_kid_is_reference(const vl::pdf::ObjectStore& store, int num, int gen, int index) {
  const vl::pdf::PdfDict* node =
      store.object_dict({static_cast<std::uint32_t>(num), static_cast<std::uint16_t>(gen)});
  const vl::pdf::PdfValue* kids = node ? node->get("Kids") : nullptr;
  const vl::pdf::PdfValue* list = kids ? store.resolve(*kids) : nullptr;
  const vl::pdf::PdfArray* a = list ? list->as_array() : nullptr;
  return a && index >= 0 && static_cast<size_t>(index) < a->size() && (*a)[static_cast<size_t>(index)].as_ref();
}

// Blank pages for the first `room` kids that named no page, each in its
// place (`before`: the pages found before it). A kid reads as no page in
// MuPDF's document, as in the model's, so each blank page is an object of
// its own: a Letter page, as MuPDF sizes a page without boxes (mutool
// draws such a kid so) and as a save writes it. Throws std::bad_alloc.
void add_blank_pages(fz_context* c, Document* d, const std::vector<size_t>& before, size_t room) {
  std::vector<PageSlot> made;
  for (size_t k = 0; k < before.size() && made.size() < room; ++k) {
    pdf_obj* ref = nullptr;
    PageSlot s;
    bool failed = false;
    fz_var(ref);
    fz_var(failed);
    fz_try(c) {
      ref = pdf_add_new_dict(c, d->pdf, 2);
      pdf_dict_put(c, ref, PDF_NAME(Type), PDF_NAME(Page));
      pdf_dict_put_rect(c, ref, PDF_NAME(MediaBox), fz_make_rect(0, 0, 612, 792));
      s.obj = pdf_keep_obj(c, pdf_resolve_indirect(c, ref));
      s.num = pdf_to_num(c, ref);
    }
    fz_always(c) { pdf_drop_obj(c, ref); }
    fz_catch(c) { failed = true; }
    if (failed) {
      // The list stays the pages found; the model's then differs, and saves
      // refuse as for any reading of its own.
      for (const PageSlot& m : made) pdf_drop_obj(c, m.obj);
      return;
    }
    s.blank = true;
    made.push_back(s);
  }
  std::vector<PageSlot> all;
  all.reserve(d->pages.size() + made.size());
  size_t next = 0;
  for (size_t k = 0; k < made.size(); ++k) {
    all.insert(all.end(), d->pages.begin() + static_cast<std::ptrdiff_t>(next),
               d->pages.begin() + static_cast<std::ptrdiff_t>(before[k]));
    next = before[k];
    all.push_back(made[k]);
  }
  all.insert(all.end(), d->pages.begin() + static_cast<std::ptrdiff_t>(next), d->pages.end());
  d->pages = std::move(all);
}

}  // namespace

void ensure_page_tree(Document* d) {
  // Whatever reads MuPDF's pages reads them with every change made.
  if (!d->queued.empty()) make_queued_changes(d);
  if (d->tree_loaded) return;
  fz_context* c = ctx();
  pdf_document* doc = d->pdf;
  // A node of the walk: its kids, the next one to visit, and where its pages
  // begin in the list, to compare with what its /Count claims.
  struct Step {
    pdf_obj* node;
    pdf_obj* kids;
    int next;
    int len;
    size_t first_page;
    int num, gen;  // the node's object; 0 for one written inline
  };
  std::vector<Step> stack;
  // The pages found by following /Kids in order, a page listed twice being
  // two pages, as other readers count them. Each node is walked once: a node
  // that is its own ancestor is a loop and is cut, and a subtree listed twice
  // cannot make the list grow exponentially. The object model's page list
  // has the same rule and bounds, so the viewer and every tool count alike.
  constexpr size_t kMaxPages = size_t{1} << 21;
  constexpr size_t kMaxVisits = 4 * kMaxPages;
  size_t visits = 0;
  std::vector<char> walked;      // nodes, by object number
  std::vector<char> page_seen;   // by object number
  std::unordered_set<pdf_obj*> inline_walked;
  bool regular = true;
  auto mark = [&](std::vector<char>& v, int num) -> char& {
    if (static_cast<size_t>(num) >= v.size()) v.resize(static_cast<size_t>(num) + 1, 0);
    return v[num];
  };
  pdf_obj* root_ref = nullptr;
  pdf_obj* root = nullptr;
  TreeKind root_kind = TreeKind::skip;
  int claimed = 0;  // the root's /Count, to size the list: a hint only
  // The pages past a root /Count that is a smaller positive integer are
  // none, as the object model's page list reads the tree (and pdfinfo,
  // mutool and qpdf count it).
  size_t most_pages = kMaxPages;
  fz_var(claimed);
  fz_var(most_pages);
  fz_try(c) {
    pdf_obj* catalog = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
    root_ref = pdf_dict_get(c, catalog, PDF_NAME(Pages));
    root = pdf_resolve_indirect(c, root_ref);
    root_kind = tree_kind(c, root);
    claimed = pdf_dict_get_int(c, root, PDF_NAME(Count));
    pdf_obj* count = pdf_dict_get(c, root, PDF_NAME(Count));
    if (root_kind == TreeKind::node && pdf_is_int(c, count) && pdf_to_int64(c, count) > 0)
      most_pages = static_cast<size_t>(std::min<int64_t>(pdf_to_int64(c, count), static_cast<int64_t>(kMaxPages)));
  }
  fz_catch(c) { root_kind = TreeKind::skip; }
  // Kids naming no page or node, each with the number of pages found
  // before it: blank pages where the root's /Count counts them, as the
  // object model's page list reads the tree (ObjectStore::page_list).
  std::vector<size_t> blank_kids;
  auto add_page = [&](int num) {
    if (d->pages.size() >= most_pages) return false;
    if (num > 0) {
      char& seen = mark(page_seen, num);
      if (seen) regular = false;  // listed twice
      seen = 1;
    }
    return true;
  };
  auto add_loaded = [&](pdf_obj* ref, pdf_obj* page) {
    const int num = pdf_is_indirect(c, ref) ? pdf_to_num(c, ref) : 0;
    if (!add_page(num)) return;
    PageSlot s;
    s.obj = pdf_keep_obj(c, page);
    s.num = num;
    d->pages.push_back(s);
  };
  auto push_node = [&](pdf_obj* ref, pdf_obj* node) {
    int len = 0;
    pdf_obj* kids = kids_of(c, node, &len);
    const int num = pdf_is_indirect(c, ref) ? pdf_to_num(c, ref) : 0;
    if (num > 0)
      mark(walked, num) = 1;
    else
      inline_walked.insert(node);
    stack.push_back(Step{node, kids, 0, len, d->pages.size(), num, num > 0 ? pdf_to_gen(c, ref) : 0});
  };
  auto pop_node = [&]() {
    const Step& top = stack.back();
    if (regular) {
      const size_t found = d->pages.size() - top.first_page;
      int count = -1;
      fz_var(count);
      fz_try(c) { count = pdf_dict_get_int(c, top.node, PDF_NAME(Count)); }
      fz_catch(c) { count = -1; }
      if (count < 0 || static_cast<size_t>(count) != found) regular = false;
    }
    stack.pop_back();
  };
  pdf_lexbuf lb;
  pdf_lexbuf_init(c, &lb, PDF_LEXBUF_SMALL);
  LightReader reader(c, doc);
  reader.set_buffer(&lb);
  reader.set_model(d->shown.get());
  Inherited inherited;
  try {
    // The marks grow to the highest number marked, not to the table's
    // length: a file of one page and a million objects made 2 MB of them.
    const int xref_len = std::max(0, pdf_xref_len(c, doc));
    // Growing the list page by page was 15 % of reading 20,000 pages from
    // object streams. Every page but those written inline is an object of
    // its own, so the file's object count bounds a /Count that lies.
    d->pages.reserve(static_cast<size_t>(std::clamp(claimed, 1, std::max(1, xref_len))));
    if (root_kind == TreeKind::page) {
      // A /Pages entry that is itself a page: a one-page document, whose
      // tree a save writes anew.
      add_loaded(root_ref, root);
      regular = false;
    } else if (root_kind == TreeKind::node) {
      push_node(root_ref, root);
      while (!stack.empty()) {
        Step& top = stack.back();
        if (d->pages.size() >= most_pages && top.next < top.len) {
          // Kids past the root's /Count: the tree is written anew on save.
          regular = false;
          break;
        }
        if (top.next >= top.len) {
          pop_node();
          continue;
        }
        if (++visits > kMaxVisits) {
          regular = false;
          break;
        }
        pdf_obj* ref = kid_at(c, top.kids, top.next++);
        if (!ref) {
          regular = false;
          // A reference the model holds no object for is given to MuPDF as
          // null (model.cpp): a kid naming no page all the same.
          if (d->shown && top.num > 0 && model_kid_is_reference(*d->shown, top.num, top.gen, top.next - 1))
            blank_kids.push_back(d->pages.size());
          continue;
        }
        if (pdf_is_indirect(c, ref)) {
          int num = pdf_to_num(c, ref);
          if (pdf_to_gen(c, ref) != 0) d->pages_in_doubt = true;
          if (num <= 0 || num >= xref_len || (static_cast<size_t>(num) < walked.size() && walked[num])) {
            regular = false;
            if (num <= 0 || num >= xref_len) blank_kids.push_back(d->pages.size());
            continue;
          }
          PageSlot s;
          if (read_light(c, doc, reader, inherited, num, &s.boxes)) {
            if (!add_page(num)) continue;
            s.num = num;
            s.has_boxes = true;
            d->pages.push_back(s);
            continue;
          }
        }
        pdf_obj* obj = nullptr;
        TreeKind kind = resolve_kind(c, ref, &obj);
        if (kind == TreeKind::skip) {
          regular = false;
          d->pages_in_doubt = true;
          if (pdf_is_indirect(c, ref)) blank_kids.push_back(d->pages.size());
          continue;
        }
        if (kind == TreeKind::page) {
          add_loaded(ref, obj);
        } else if (!pdf_is_indirect(c, ref) && inline_walked.count(obj)) {
          regular = false;
        } else {
          push_node(ref, obj);
        }
      }
    }
    if (root_kind == TreeKind::node && most_pages < kMaxPages && d->pages.size() < most_pages && !blank_kids.empty())
      add_blank_pages(c, d, blank_kids, most_pages - d->pages.size());
  } catch (...) {
    // Out of memory: the pages found so far are the document.
    regular = false;
  }
  reader.close();
  pdf_lexbuf_fin(c, &lb);
  d->tree_regular = regular;
  d->indexes_stale = true;
  install_maps(c, d);
  d->tree_loaded = true;
}

void forget_page_tree(Document* d) {
  fz_context* c = ctx();
  for (const PageSlot& s : d->pages) pdf_drop_obj(c, s.obj);
  d->pages.clear();
  d->index_by_num.clear();
  d->index_by_obj.clear();
  d->tree_loaded = false;
  d->kids_stale = false;
  // MuPDF's own edits of the tree go by the tree's /Count again.
  remove_maps(c, d);
}

void remove_page_from_list(Document* d, int index) {
  ensure_page_tree(d);
  if (index < 0 || static_cast<size_t>(index) >= d->pages.size()) return;
  fz_context* c = ctx();
  remove_maps(c, d);
  PageSlot& s = d->pages[static_cast<size_t>(index)];
  pdf_drop_obj(c, s.obj);
  // Deletions come last page first: erasing at the end moves nothing.
  d->pages.erase(d->pages.begin() + index);
  d->kids_stale = true;
  d->indexes_stale = true;
}

bool settle_page_tree(Document* d, bool rewrite_irregular) {
  ensure_page_tree(d);
  if (!d->kids_stale && (d->tree_regular || !rewrite_irregular)) return true;
  fz_context* c = ctx();
  std::vector<char> placed;
  try {
    placed.resize(static_cast<size_t>(std::max(0, pdf_xref_len(c, d->pdf))) + 1, 0);
  } catch (...) {
    return false;
  }
  bool ok = true;
  fz_var(ok);
  fz_try(c) { write_flat_tree(c, d, placed); }
  fz_catch(c) { ok = false; }
  if (!ok) return false;
  d->kids_stale = false;
  d->tree_regular = true;
  d->indexes_stale = true;
  install_maps(c, d);
  return true;
}

int page_count(Document* d) {
  ensure_page_tree(d);
  return static_cast<int>(std::min<size_t>(d->pages.size(), 0x7FFFFFFF));
}

pdf_obj* page_obj_at(fz_context* c, Document* d, int index) {
  ensure_page_tree(d);
  if (index < 0 || static_cast<size_t>(index) >= d->pages.size())
    fz_throw(c, FZ_ERROR_GENERIC, "no page %d", index);
  PageSlot& s = d->pages[index];
  if (!s.obj) s.obj = pdf_load_object(c, d->pdf, s.num);
  return s.obj;
}

PageBoxes page_boxes_at(fz_context* c, Document* d, int index) {
  ensure_page_tree(d);
  if (index < 0 || static_cast<size_t>(index) >= d->pages.size())
    fz_throw(c, FZ_ERROR_GENERIC, "no page %d", index);
  const PageSlot& s = d->pages[index];
  if (!s.obj && s.has_boxes) return s.boxes;
  return read_boxes(c, page_obj_at(c, d, index));
}

int index_of_page(fz_context* c, Document* d, pdf_obj* page) {
  ensure_page_tree(d);
  if (d->indexes_stale) index_pages(d);
  int num = 0;
  if (pdf_is_indirect(c, page)) {
    num = pdf_to_num(c, page);
  } else {
    auto it = d->index_by_obj.find(page);
    if (it != d->index_by_obj.end()) return it->second;
    // A dictionary MuPDF loaded: the page of its object number if it is that
    // page's dictionary.
    num = pdf_obj_parent_num(c, page);
  }
  if (num <= 0 || static_cast<size_t>(num) >= d->index_by_num.size()) return -1;
  int index = d->index_by_num[num];
  if (index < 0) return -1;
  if (!pdf_is_indirect(c, page) && page_obj_at(c, d, index) != page) return -1;
  return index;
}

}  // namespace vlpdf
