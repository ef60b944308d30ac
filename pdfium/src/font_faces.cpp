// What the font library answers about a font's glyphs, kept by the font's
// bytes rather than by the face made from them.
//
// MuPDF makes a face of its own for every font object a page names, and
// asks the font library for the advance of each glyph a page uses (in
// blocks of 256, as it fills its cache of them) and, for a simple font
// without widths, the advance and the name of each of its 256 codes. For a
// CFF font each advance is a glyph load: 64,000 instructions, most of them
// clearing the decoder's state. A search of 300 pages each naming its own
// Helvetica spent 72 % of its 4.9 billion instructions there (callgrind),
// and 12 % more finding glyphs by name, every page asking again about the
// same built-in bytes. Advances in font units and glyph names do not depend
// on the face's size or transform, only on the bytes and the face's index
// in them, so they are kept here by those, for every page and document:
// two fonts of the same bytes, built-in or embedded, are asked about once.
//
// Making the face itself was then the largest cost left: a search of 300
// pages each naming its own Helvetica spent 44 % of its instructions in
// the font library parsing the same bytes again for every page's font
// (callgrind). So each work context keeps the faces of PostScript fonts by
// their bytes and hands every font made of equal bytes the same face (see
// KeptFace). A work context is used by one thread at a time, as are its
// font library and every face made in it: what it keeps needs no lock.
#include "pdfium/src/internal.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_FONT_FORMATS_H

#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A face's bytes: their hash, their length and the face's index in them.
struct FaceBytes {
  uint64_t hash = 0;
  uint64_t size = 0;
  long index = 0;
  bool operator==(const FaceBytes&) const = default;
};

struct AdvanceKey {
  FaceBytes face;
  FT_UInt glyph;
  FT_Int32 flags;
  bool operator==(const AdvanceKey&) const = default;
};

// A glyph's bounds in font space: beside the bytes, what MuPDF's font
// record may change them by.
struct BoundsKey {
  FaceBytes face;
  int glyph;
  uint32_t flags;
  float box[4];
  int use_glyph_bbox;
  int width;  // the glyph's width in the font's substitute metrics; -1: none
  bool operator==(const BoundsKey&) const = default;
};

struct NameKey {
  FaceBytes face;
  std::string name;
  bool operator==(const NameKey&) const = default;
};

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull + (h >> 29); }

struct FaceHash {
  size_t operator()(const FaceBytes& f) const { return mix(mix(f.hash, f.size), static_cast<uint64_t>(f.index)); }
  size_t operator()(const AdvanceKey& k) const { return mix(mix((*this)(k.face), k.glyph), static_cast<uint32_t>(k.flags)); }
  size_t operator()(const NameKey& k) const { return mix((*this)(k.face), std::hash<std::string>()(k.name)); }
  size_t operator()(const BoundsKey& k) const {
    uint32_t box[4];
    std::memcpy(box, k.box, sizeof box);
    return mix(mix(mix((*this)(k.face), static_cast<uint32_t>(k.glyph)), k.flags), mix(box[0], box[3]));
  }
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// Answers by glyph name, at most `limit` (a file may name glyphs without
// end: past it the table starts again). A font asks for the names of its
// encoding in the same order as the font before it of the same face or
// encoding, so the name asked is mostly the one after the last asked and
// is compared with it before it is hashed: the names of a search of a
// font a page took 196 instructions each hashed (callgrind).
template <typename Answer>
class NameAnswers {
 public:
  explicit NameAnswers(size_t limit) : limit_(limit) {}

  const Answer* find(std::string_view name) {
    if (next_ < order_.size() && order_[next_]->first == name) return &order_[next_++]->second.answer;
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return nullptr;
    next_ = it->second.index + 1;
    return &it->second.answer;
  }

  void add(std::string_view name, Answer answer) {
    try {
      if (by_name_.size() >= limit_) {
        by_name_.clear();
        order_.clear();
      }
      auto [it, made] = by_name_.emplace(std::string(name), Entry{answer, order_.size()});
      if (made) order_.push_back(&*it);
      next_ = it->second.index + 1;
    } catch (...) {
      by_name_.clear();
      order_.clear();
      next_ = 0;
    }
  }

  // The next name is asked from the start of an encoding.
  void restart() { next_ = 0; }

 private:
  struct Entry {
    Answer answer;
    size_t index;  // in `order_`
  };
  using Table = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
  Table by_name_;
  std::vector<const typename Table::value_type*> order_;  // nodes stay where they are
  size_t next_ = 0;
  size_t limit_;
};

// Faces made from bytes in memory (every face MuPDF makes), and what was
// answered about them. The answers are a few bytes each; past this many the
// tables start again, as a hostile file could name fonts without end.
constexpr size_t kAnswersKept = size_t{1} << 18;

struct KeptFace;

struct FaceRecord {
  FaceBytes bytes;
  KeptFace* kept = nullptr;  // null: the face is its font's alone
};

struct Known {
  std::mutex lock;
  std::unordered_map<FT_Face, FaceRecord> faces;
  std::unordered_map<AdvanceKey, FT_Fixed, FaceHash> advances;
  std::unordered_map<NameKey, FT_UInt, FaceHash> names;
  std::unordered_map<BoundsKey, fz_rect, FaceHash> bounds;
};

Known& known() {
  static auto* k = new Known;  // never destroyed: faces may be dropped as the process ends
  return *k;
}

bool bytes_of(FT_Face face, FaceBytes& out) {
  Known& k = known();
  std::lock_guard guard(k.lock);
  auto it = k.faces.find(face);
  if (it == k.faces.end()) return false;
  out = it->second.bytes;
  return true;
}

}  // namespace

// Calls from MuPDF into the font library, which the link sends here
// (--wrap) first.
extern "C" {
FT_Error __real_FT_New_Memory_Face(FT_Library, const FT_Byte*, FT_Long, FT_Long, FT_Face*);
FT_Error __real_FT_Done_Face(FT_Face);
FT_Error __real_FT_Done_Library(FT_Library);
FT_Error __real_FT_New_Library(FT_Memory, FT_Library*);
void __real_FT_Add_Default_Modules(FT_Library);
FT_Error __real_FT_Get_Advance(FT_Face, FT_UInt, FT_Int32, FT_Fixed*);
FT_UInt __real_FT_Get_Name_Index(FT_Face, const FT_String*);
fz_rect __real_fz_bound_glyph(fz_context*, fz_font*, int, fz_matrix);
int __real_fz_unicode_from_glyph_name(const char*);
}

namespace {

// Past this many answers a face's tables start again (a file may name
// glyphs without end).
constexpr size_t kFaceAnswersKept = size_t{1} << 14;

// A face a work context keeps for every font made of its bytes.
//
// MuPDF makes a font of its own (widths, encoding, flags) for each font
// object, and only the face under it is the bytes'. A face is shared as
// FreeType shares one (a reference each), over a copy of the bytes the face
// owns: a font's own bytes go with the font, and the next font of the same
// bytes may outlive it.
//
// Only PostScript faces (Type 1, CFF, OpenType over CFF) are kept. Besides
// the size and transform MuPDF sets before it scales each glyph, the one
// state a face carries from one font to the next is its character map.
// MuPDF picks a PostScript face's map by the bytes alone, and each font
// builds its table of glyphs from it as it is loaded; a TrueType face's map
// it picks by the font's flags (symbolic or not), and a font of one may
// look characters up through it after it is loaded, so a later font of
// other flags could move it under the first. Each font is given the face
// as it was made (its first map, no transform), as a face of its own would
// be.
struct KeptFace {
  FT_Face face = nullptr;
  FaceBytes bytes;
  unsigned char* copy = nullptr;
  size_t size = 0;
  size_t held = 0;            // the copy and what the face took
  FT_CharMap fresh = nullptr;  // the map the face was made with
  int refs = 0;               // the context's and each font's (under Known::lock)
  fz_alloc_context alloc{};   // the copy's allocator
  // What was answered about the face in its context, asked again without a
  // lock: each font of the same bytes asks the same (a simple font without
  // widths: 256 advances and 224 names as it is loaded).
  std::unordered_map<uint64_t, FT_Fixed> advances;  // by flags and glyph
  NameAnswers<FT_UInt> names{kFaceAnswersKept};
};

// What one work context keeps, most recently asked first. Held in the
// context's `user` slot, which nothing else of ours or MuPDF's uses.
struct ContextFaces {
  FT_Library library = nullptr;
  std::list<KeptFace*> order;
  std::unordered_map<FaceBytes, std::list<KeptFace*>::iterator, FaceHash> by_bytes;
  // Where the bytes were last given: a built-in font's are at one address,
  // which spares hashing them (a hash of a 33 KB Helvetica was 5 % of a
  // search of a font a page); the bytes are still compared.
  std::unordered_map<const FT_Byte*, KeptFace*> by_address;
  std::unordered_map<FT_Face, KeptFace*> by_face;
  KeptFace* last = nullptr;  // the face last asked about
  size_t held = 0;
  // The library MuPDF ended while faces were kept in it, given back at its
  // next start (see __wrap_FT_Done_Library), and the memory it was made
  // with.
  FT_Library spare = nullptr;
  FT_Memory memory = nullptr;
  FT_Library given_back = nullptr;  // its modules are in already
};

// A context's kept faces hold at most this much. A built-in Helvetica is
// 66 KiB kept (its 33 KB of bytes and the face), an embedded Type 1 font
// of 105 KB about 230 KiB; a document of large embedded fonts keeps its
// most recent ones. Counted in what the library holds (the copies and
// faces are MuPDF allocations), beside the context's store of 64 MiB.
// Bytes of more than a quarter of it are not kept.
constexpr size_t kKeptFacesHeld = size_t{8} << 20;

// The formats whose faces are kept, told by their first bytes before any
// face is made: CFF (major version 1), OpenType over CFF, Type 1 as text
// or as PFB segments. The face made tells again (FT_Get_Font_Format).
bool postscript_bytes(const FT_Byte* base, FT_Long size) {
  if (size < 4) return false;
  if (base[0] == 1 && base[1] == 0 && base[2] >= 4) return true;
  if (std::memcmp(base, "OTTO", 4) == 0 || std::memcmp(base, "%!", 2) == 0) return true;
  return base[0] == 0x80 && base[1] == 1;
}

bool postscript_face(FT_Face face) {
  const char* format = FT_Get_Font_Format(face);
  return format && (std::strcmp(format, "CFF") == 0 || std::strcmp(format, "Type 1") == 0 ||
                    std::strcmp(format, "CID Type 1") == 0);
}

// Drops one reference of ours, and FreeType's with it.
void release(KeptFace* kept) {
  bool last = false;
  {
    Known& k = known();
    std::lock_guard guard(k.lock);
    last = --kept->refs == 0;
    if (last) k.faces.erase(kept->face);
  }
  __real_FT_Done_Face(kept->face);
  if (!last) return;
  kept->alloc.free(kept->alloc.user, kept->copy);
  delete kept;
}

// The calling work context's kept faces; made on first use with `make`.
ContextFaces* this_context(bool make = false) {
  fz_context* work = vlpdf::work_context();
  if (!work) return nullptr;
  auto* faces = static_cast<ContextFaces*>(work->user);
  if (!faces && make) {
    faces = new (std::nothrow) ContextFaces;
    work->user = faces;
  }
  return faces;
}

// The same, for faces made in `library`: null where the context's library
// is another.
ContextFaces* context_faces(FT_Library library) {
  ContextFaces* faces = this_context(true);
  if (!faces) return nullptr;
  if (!faces->library && !faces->spare) faces->library = library;
  return faces->library == library ? faces : nullptr;
}

FaceBytes bytes_key(const FT_Byte* base, FT_Long size, FT_Long index) {
  // A pass over the font's bytes (a few KB to a few hundred), once a font:
  // less than one advance asked of a CFF font.
  FaceBytes bytes;
  bytes.hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(base), static_cast<size_t>(size)));
  bytes.size = static_cast<uint64_t>(size);
  bytes.index = index;
  return bytes;
}

// Gives `kept` to one more font, as it was made.
bool give(ContextFaces& faces, KeptFace* kept, FT_Face* face) {
  if (FT_Reference_Face(kept->face)) return false;
  {
    Known& k = known();
    std::lock_guard guard(k.lock);
    ++kept->refs;
  }
  FT_Set_Transform(kept->face, nullptr, nullptr);
  kept->face->charmap = kept->fresh;
  kept->names.restart();
  faces.order.splice(faces.order.begin(), faces.order, faces.by_bytes.find(kept->bytes)->second);
  *face = kept->face;
  return true;
}

bool same_bytes(const KeptFace* kept, const FT_Byte* base, FT_Long size, FT_Long index) {
  return kept->size == static_cast<size_t>(size) && kept->bytes.index == index &&
         std::memcmp(kept->copy, base, kept->size) == 0;
}

// The kept face of the bytes at `base`, given where it is the same bytes.
bool hand_out_at(ContextFaces& faces, const FT_Byte* base, FT_Long size, FT_Long index, FT_Face* face) {
  auto it = faces.by_address.find(base);
  return it != faces.by_address.end() && same_bytes(it->second, base, size, index) && give(faces, it->second, face);
}

// The kept face of these bytes, wherever they were given before.
bool hand_out(ContextFaces& faces, const FaceBytes& bytes, const FT_Byte* base, FT_Face* face) {
  auto it = faces.by_bytes.find(bytes);
  // Equal hashes are not proof of equal bytes.
  if (it == faces.by_bytes.end() || !same_bytes(*it->second, base, static_cast<FT_Long>(bytes.size), bytes.index) ||
      !give(faces, *it->second, face))
    return false;
  try {
    faces.by_address[base] = *it->second;
  } catch (...) {
  }
  return true;
}

// A face made over a copy of the bytes, kept for the fonts after this one.
// False where it cannot be (memory refused, the face not PostScript after
// all, or not made): the caller makes the font a face of its own.
bool make_kept(ContextFaces& faces, FT_Library library, const FaceBytes& bytes, const FT_Byte* base,
               FT_Long index, FT_Face* face) {
  fz_context* work = vlpdf::work_context();
  const size_t size = static_cast<size_t>(bytes.size);
  auto* kept = new (std::nothrow) KeptFace;
  if (!kept) return false;
  kept->alloc = work->alloc;
  const size_t before = vlpdf::thread_held_bytes();
  kept->copy = static_cast<unsigned char*>(kept->alloc.malloc(kept->alloc.user, size));
  if (!kept->copy) {
    delete kept;
    return false;
  }
  std::memcpy(kept->copy, base, size);
  FT_Face made = nullptr;
  if (__real_FT_New_Memory_Face(library, kept->copy, static_cast<FT_Long>(size), index, &made) || !made ||
      !postscript_face(made) || FT_Reference_Face(made)) {
    if (made) __real_FT_Done_Face(made);
    kept->alloc.free(kept->alloc.user, kept->copy);
    delete kept;
    return false;
  }
  const size_t after = vlpdf::thread_held_bytes();
  kept->face = made;
  kept->bytes = bytes;
  kept->size = size;
  kept->held = after > before ? after - before : size;
  kept->fresh = made->charmap;
  kept->refs = 2;
  try {
    faces.order.push_front(kept);
    faces.by_bytes[bytes] = faces.order.begin();
    faces.by_face[made] = kept;
    faces.by_address[base] = kept;
    Known& k = known();
    std::lock_guard guard(k.lock);
    k.faces[made] = FaceRecord{bytes, kept};
  } catch (...) {
    if (!faces.order.empty() && faces.order.front() == kept) faces.order.pop_front();
    faces.by_bytes.erase(bytes);
    faces.by_face.erase(made);
    std::erase_if(faces.by_address, [&](const auto& at) { return at.second == kept; });
    __real_FT_Done_Face(made);
    __real_FT_Done_Face(made);
    kept->alloc.free(kept->alloc.user, kept->copy);
    delete kept;
    return false;
  }
  faces.held += kept->held;
  while (faces.held > kKeptFacesHeld && faces.order.size() > 1) {
    KeptFace* oldest = faces.order.back();
    faces.order.pop_back();
    faces.by_bytes.erase(oldest->bytes);
    faces.by_face.erase(oldest->face);
    std::erase_if(faces.by_address, [&](const auto& at) { return at.second == oldest; });
    if (faces.last == oldest) faces.last = nullptr;
    faces.held -= oldest->held;
    release(oldest);
  }
  *face = made;
  return true;
}

// Lets go of every face kept in `faces`.
void forget(ContextFaces& faces) {
  for (KeptFace* kept : faces.order) release(kept);
  faces.order.clear();
  faces.by_bytes.clear();
  faces.by_address.clear();
  faces.by_face.clear();
  faces.last = nullptr;
  faces.held = 0;
  faces.library = nullptr;
}

}  // namespace

namespace vlpdf {

void drop_kept_faces(fz_context* work) {
  auto* faces = static_cast<ContextFaces*>(work->user);
  if (!faces) return;
  work->user = nullptr;
  // The fonts still holding a face let go of it as the context drops them.
  forget(*faces);
  if (faces->spare) __real_FT_Done_Library(faces->spare);
  delete faces;
}

}  // namespace vlpdf

extern "C" {

FT_Error __wrap_FT_New_Memory_Face(FT_Library library, const FT_Byte* base, FT_Long size, FT_Long index,
                                   FT_Face* face) {
  // A negative index only asks how many faces the bytes hold.
  if (!face || index < 0 || size <= 0 || !base) return __real_FT_New_Memory_Face(library, base, size, index, face);
  ContextFaces* faces = postscript_bytes(base, size) ? context_faces(library) : nullptr;
  if (faces && hand_out_at(*faces, base, size, index, face)) return 0;
  const FaceBytes bytes = bytes_key(base, size, index);
  if (faces) {
    if (hand_out(*faces, bytes, base, face)) return 0;
    if (static_cast<size_t>(size) <= kKeptFacesHeld / 4 && !faces->by_bytes.contains(bytes) &&
        make_kept(*faces, library, bytes, base, index, face))
      return 0;
  }
  const FT_Error error = __real_FT_New_Memory_Face(library, base, size, index, face);
  if (error || !*face) return error;
  try {
    Known& k = known();
    std::lock_guard guard(k.lock);
    k.faces[*face] = FaceRecord{bytes, nullptr};
  } catch (...) {
  }
  return error;
}

// MuPDF ends a context's font library once its last font is dropped and
// starts one again for the next font; the library ends every face made in
// it. A search lets go of its document's fonts after every window of pages,
// and MuPDF's store, once full, drops each page's font with the page: of
// 20,000 pages each naming its own font, the library was ended after 13,826
// of them, and the kept faces with it. So a library in which faces are kept
// is not ended but kept with them, and given back when MuPDF next starts
// one in the context, modules and all; the context's drop ends it.
FT_Error __wrap_FT_New_Library(FT_Memory memory, FT_Library* library) {
  ContextFaces* faces = this_context(true);
  if (faces && faces->spare && faces->memory == memory && library) {
    *library = faces->library = faces->given_back = std::exchange(faces->spare, nullptr);
    return 0;
  }
  const FT_Error error = __real_FT_New_Library(memory, library);
  if (!error && faces && !faces->spare && library && faces->library == nullptr) {
    faces->library = *library;
    faces->memory = memory;
  }
  return error;
}

void __wrap_FT_Add_Default_Modules(FT_Library library) {
  ContextFaces* faces = this_context();
  if (faces && faces->given_back == library) {
    faces->given_back = nullptr;
    return;
  }
  __real_FT_Add_Default_Modules(library);
}

FT_Error __wrap_FT_Done_Library(FT_Library library) {
  ContextFaces* faces = this_context();
  if (!faces || faces->library != library) return __real_FT_Done_Library(library);
  if (!faces->order.empty() && faces->memory && !faces->spare) {
    faces->spare = library;
    faces->library = nullptr;
    return 0;
  }
  forget(*faces);
  faces->memory = nullptr;
  return __real_FT_Done_Library(library);
}

FT_Error __wrap_FT_Done_Face(FT_Face face) {
  KeptFace* kept = nullptr;
  {
    Known& k = known();
    std::lock_guard guard(k.lock);
    if (auto it = k.faces.find(face); it != k.faces.end()) {
      kept = it->second.kept;
      if (!kept) k.faces.erase(it);
    }
  }
  if (!kept) return __real_FT_Done_Face(face);
  release(kept);
  return 0;
}

}  // extern "C"

namespace {

// The kept face the calling work context holds as `face`, if any.
KeptFace* kept_here(FT_Face face) {
  fz_context* work = vlpdf::work_context();
  auto* faces = work ? static_cast<ContextFaces*>(work->user) : nullptr;
  if (!faces) return nullptr;
  if (faces->last && faces->last->face == face) return faces->last;
  auto it = faces->by_face.find(face);
  if (it == faces->by_face.end()) return nullptr;
  return faces->last = it->second;
}

FT_Error shared_advance(FT_Face face, FT_UInt glyph, FT_Int32 flags, FT_Fixed* advance);
FT_UInt shared_name_index(FT_Face face, const FT_String* name);

}  // namespace

extern "C" {

FT_Error __wrap_FT_Get_Advance(FT_Face face, FT_UInt glyph, FT_Int32 flags, FT_Fixed* advance) {
  KeptFace* kept = (flags & FT_LOAD_NO_SCALE) && advance ? kept_here(face) : nullptr;
  if (!kept) return shared_advance(face, glyph, flags, advance);
  const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(flags)) << 32 | glyph;
  if (auto it = kept->advances.find(key); it != kept->advances.end()) {
    *advance = it->second;
    return 0;
  }
  const FT_Error error = shared_advance(face, glyph, flags, advance);
  if (error) return error;
  try {
    if (kept->advances.size() >= kFaceAnswersKept) kept->advances.clear();
    kept->advances.emplace(key, *advance);
  } catch (...) {
  }
  return error;
}

FT_UInt __wrap_FT_Get_Name_Index(FT_Face face, const FT_String* name) {
  KeptFace* kept = name ? kept_here(face) : nullptr;
  if (!kept) return shared_name_index(face, name);
  if (const FT_UInt* known = kept->names.find(name)) return *known;
  const FT_UInt index = shared_name_index(face, name);
  kept->names.add(name, index);
  return index;
}

}  // extern "C"

namespace {

// What any context asked about faces of the same bytes.
FT_Error shared_advance(FT_Face face, FT_UInt glyph, FT_Int32 flags, FT_Fixed* advance) {
  FaceBytes bytes;
  // Only unscaled advances are the bytes' alone.
  if (!(flags & FT_LOAD_NO_SCALE) || !advance || !bytes_of(face, bytes))
    return __real_FT_Get_Advance(face, glyph, flags, advance);
  const AdvanceKey key{bytes, glyph, flags};
  Known& k = known();
  {
    std::lock_guard guard(k.lock);
    if (auto it = k.advances.find(key); it != k.advances.end()) {
      *advance = it->second;
      return 0;
    }
  }
  const FT_Error error = __real_FT_Get_Advance(face, glyph, flags, advance);
  if (error) return error;
  try {
    std::lock_guard guard(k.lock);
    if (k.advances.size() >= kAnswersKept) k.advances.clear();
    k.advances.emplace(key, *advance);
  } catch (...) {
  }
  return error;
}

FT_UInt shared_name_index(FT_Face face, const FT_String* name) {
  FaceBytes bytes;
  if (!name || !bytes_of(face, bytes)) return __real_FT_Get_Name_Index(face, name);
  Known& k = known();
  try {
    NameKey key{bytes, name};
    {
      std::lock_guard guard(k.lock);
      if (auto it = k.names.find(key); it != k.names.end()) return it->second;
    }
    const FT_UInt index = __real_FT_Get_Name_Index(face, name);
    std::lock_guard guard(k.lock);
    if (k.names.size() >= kAnswersKept) k.names.clear();
    k.names.emplace(std::move(key), index);
    return index;
  } catch (...) {
    return __real_FT_Get_Name_Index(face, name);
  }
}

}  // namespace

extern "C" {

// A glyph's bounds, as a page's text and drawing place each character: the
// glyph loaded (a CFF glyph, 34,000 instructions) once for the bytes, not
// once for each font made of them. MuPDF keeps a glyph's bounds in font
// space and places them by the matrix, so the bounds under the identity
// placed by `trm` are what it answers: every character box of the 300
// pages above, of three manuals and of pages whose fonts have widths of
// their own came out the same to the bit. What the font's record adds (its
// box, flags, the glyph's substitute width) is part of the key; a font
// synthesizing bold or italic asks MuPDF.
fz_rect __wrap_fz_bound_glyph(fz_context* c, fz_font* font, int glyph, fz_matrix trm) {
  FaceBytes bytes;
  if (!font || !font->ft_face || font->t3procs || font->flags.fake_bold || font->flags.fake_italic ||
      !bytes_of(static_cast<FT_Face>(font->ft_face), bytes))
    return __real_fz_bound_glyph(c, font, glyph, trm);
  const int width = !font->width_table ? -1 : glyph >= 0 && glyph < font->width_count ? font->width_table[glyph] : font->width_default;
  BoundsKey key{bytes, glyph, 0, {font->bbox.x0, font->bbox.y0, font->bbox.x1, font->bbox.y1}, font->use_glyph_bbox, width};
  static_assert(sizeof(fz_font_flags_t) <= sizeof key.flags);
  std::memcpy(&key.flags, &font->flags, sizeof(fz_font_flags_t));
  Known& k = known();
  {
    std::lock_guard guard(k.lock);
    if (auto it = k.bounds.find(key); it != k.bounds.end()) return fz_transform_rect(it->second, trm);
  }
  // May throw (MuPDF's error): nothing of ours is held across it.
  const fz_rect bounds = __real_fz_bound_glyph(c, font, glyph, fz_identity);
  try {
    std::lock_guard guard(k.lock);
    if (k.bounds.size() >= kAnswersKept) k.bounds.clear();
    k.bounds.emplace(key, bounds);
  } catch (...) {
  }
  return fz_transform_rect(bounds, trm);
}
}

namespace {

// Glyph names read as characters, on the calling thread. MuPDF reads each
// name of a simple font's encoding through a search of its list of 4,500
// names as the font is loaded: 224 names, 134,000 instructions, for each
// font object of a page (callgrind, 3,000 pages each naming its own
// Helvetica: 17 % of the search). The answer is the name's alone.
// Past this many names the table starts again; the standard names of a few
// encodings are some hundreds.
constexpr size_t kGlyphNamesKept = size_t{1} << 12;
thread_local NameAnswers<int> t_glyph_names{kGlyphNamesKept};

}  // namespace

extern "C" int __wrap_fz_unicode_from_glyph_name(const char* name) {
  if (!name) return __real_fz_unicode_from_glyph_name(name);
  NameAnswers<int>& names = t_glyph_names;
  if (const int* known = names.find(name)) return *known;
  const int unicode = __real_fz_unicode_from_glyph_name(name);
  names.add(name, unicode);
  return unicode;
}
