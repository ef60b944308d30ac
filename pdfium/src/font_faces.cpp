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
#include <ft2build.h>
#include FT_FREETYPE_H

extern "C" {
#include <mupdf/fitz.h>
}

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Faces made from bytes in memory (every face MuPDF makes), and what was
// answered about them. The answers are a few bytes each; past this many the
// tables start again, as a hostile file could name fonts without end.
constexpr size_t kAnswersKept = size_t{1} << 18;

struct Known {
  std::mutex lock;
  std::unordered_map<FT_Face, FaceBytes> faces;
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
  out = it->second;
  return true;
}

}  // namespace

// Calls from MuPDF into the font library, which the link sends here
// (--wrap) first.
extern "C" {
FT_Error __real_FT_New_Memory_Face(FT_Library, const FT_Byte*, FT_Long, FT_Long, FT_Face*);
FT_Error __real_FT_Done_Face(FT_Face);
FT_Error __real_FT_Get_Advance(FT_Face, FT_UInt, FT_Int32, FT_Fixed*);
FT_UInt __real_FT_Get_Name_Index(FT_Face, const FT_String*);
fz_rect __real_fz_bound_glyph(fz_context*, fz_font*, int, fz_matrix);

FT_Error __wrap_FT_New_Memory_Face(FT_Library library, const FT_Byte* base, FT_Long size, FT_Long index,
                                   FT_Face* face) {
  const FT_Error error = __real_FT_New_Memory_Face(library, base, size, index, face);
  // A negative index only asks how many faces the bytes hold.
  if (error || !face || !*face || index < 0 || size <= 0) return error;
  // A pass over the font's bytes (a few KB to a few hundred), once a face:
  // less than one advance asked of a CFF font.
  FaceBytes bytes;
  bytes.hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(base), static_cast<size_t>(size)));
  bytes.size = static_cast<uint64_t>(size);
  bytes.index = index;
  try {
    Known& k = known();
    std::lock_guard guard(k.lock);
    k.faces[*face] = bytes;
  } catch (...) {
  }
  return error;
}

FT_Error __wrap_FT_Done_Face(FT_Face face) {
  {
    Known& k = known();
    std::lock_guard guard(k.lock);
    k.faces.erase(face);
  }
  return __real_FT_Done_Face(face);
}

FT_Error __wrap_FT_Get_Advance(FT_Face face, FT_UInt glyph, FT_Int32 flags, FT_Fixed* advance) {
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

FT_UInt __wrap_FT_Get_Name_Index(FT_Face face, const FT_String* name) {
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
