// The invisible text layer: one glyph-less composite font per run, and per
// recognised page a text stream drawn in render mode 3 after the page's own
// content (which is wrapped in q ... Q).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/ocr/ocr.hpp"

namespace vl::ocr {

using pdf::PdfDict;
using pdf::PdfValue;

namespace {

// Tried as it stands first; font_resource_name appends 1, 2, 3 and so on while the name is taken.
constexpr const char* font_name_base = "VelloraOCR";
// Bounds the climb through /Parent, so a page tree that loops back on itself still ends.
constexpr unsigned ancestors_searched = 64;

CommandError damaged(std::string detail) { return {ErrorCode::not_pdf_or_damaged, std::move(detail)}; }

// ------------------------------------------------------------ glyph-less font

struct Be {
  std::vector<std::uint8_t> bytes;
  // Keeps the low byte of `v` and drops the rest, which is what lets u16 and u32 pass shifted
  // values without masking every part.
  void u8(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { u8(v >> 8); u8(v); }
  // Goes through int16_t to get the two's complement pattern: -31 is written as FF E1.
  void i16(int v) { u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }
  void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); }
  void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)); u32(static_cast<std::uint32_t>(v)); }
  void text(std::string_view s) { for (char c : s) u8(static_cast<unsigned char>(c)); }
  // Widens one byte to one UTF-16 unit, so it is right for ASCII text only.
  void utf16(std::string_view s) { for (char c : s) u16(static_cast<unsigned char>(c)); }
};

// Sum of the big-endian 32-bit words, wrapping at 2^32. Bytes past the end count as zero, so
// unpadded table data gives the same sum as the padded copy in the file. The six loca bytes, for
// example, read as 0 and 0x000C0000.
std::uint32_t table_checksum(const std::vector<std::uint8_t>& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < data.size() ? data[i + k] : 0);
    sum += word;
  }
  return sum;
}

std::vector<std::uint8_t> head_table() {
  Be t;
  // The zero sits at byte 8 of the table. glyphless_font needs it to be zero while it takes the
  // checksums and overwrites it afterwards; moving it means changing the patch offset there.
  t.u32(0x00010000); t.u32(0x00010000); t.u32(0);  // version, revision, checkSumAdjustment
  // The last value is the 1000 units per em that all widths and heights in this font are measured
  // in.
  t.u32(0x5F0F3CF5); t.u16(3); t.u16(1000);
  t.u64(0x7C259DC0); t.u64(0x7C259DC0);
  t.i16(0); t.i16(0); t.i16(500); t.i16(1000);
  // The zero before the last one selects short loca offsets, which loca_table relies on by storing
  // half the byte offsets.
  t.u16(0); t.u16(3); t.i16(2); t.i16(0); t.i16(0);
  return t.bytes;
}

std::vector<std::uint8_t> hhea_table() {
  Be t;
  t.u32(0x00010000); t.i16(1000); t.i16(0); t.i16(0); t.u16(500); t.i16(0); t.i16(0); t.i16(500);
  t.i16(1); t.i16(0); t.i16(0);
  for (int i = 0; i < 4; ++i) t.i16(0);
  // One full entry in hmtx; hmtx_table must hold exactly this many advance and bearing pairs
  // before its lone bearings.
  t.i16(0); t.u16(1);
  return t.bytes;
}

std::vector<std::uint8_t> maxp_table() {
  Be t;
  // Two glyphs, and at most 4 points in 1 contour, matching the box in glyf_table. A change to the
  // outline has to be carried over here.
  t.u32(0x00010000); t.u16(2); t.u16(4); t.u16(1); t.u16(0); t.u16(0); t.u16(2);
  for (int i = 0; i < 8; ++i) t.u16(0);
  return t.bytes;
}

std::vector<std::uint8_t> os2_table() {
  Be t;
  t.u16(3); t.i16(500); t.u16(400); t.u16(5); t.u16(4);
  for (int i = 0; i < 10; ++i) t.i16(0);  // sub/superscript and strikeout
  t.i16(0);                               // family class
  for (int i = 0; i < 10; ++i) t.u8(0);   // panose
  t.u32(1); t.u32(0); t.u32(0); t.u32(0);
  t.text("NONE");
  // First and last character are both 32, the single character cmap_table maps to the box.
  t.u16(0); t.u16(32); t.u16(32);
  t.i16(1000); t.i16(0); t.i16(0);
  t.u16(1000); t.u16(0);
  t.u32(0); t.u32(0);
  t.i16(0); t.i16(0); t.u16(0); t.u16(32); t.u16(0);
  return t.bytes;
}

std::vector<std::uint8_t> hmtx_table() {
  Be t;
  // One advance of 500 with its bearing, then a bearing alone for glyph 1, which takes over the
  // last advance given. Both glyphs are thus half an em wide.
  t.u16(500); t.i16(0); t.i16(0);
  return t.bytes;
}

std::vector<std::uint8_t> cmap_table() {
  Be t;
  t.u16(0); t.u16(2);
  // Both encoding records point at byte 20, just after the 4-byte header and two 8-byte records,
  // so they share one subtable.
  t.u16(0); t.u16(3); t.u32(20);
  t.u16(3); t.u16(1); t.u32(20);
  // Format 4 subtable, 32 bytes long, with two segments (the count is stored doubled, as 4).
  // Adding a segment changes the length and the three search fields after it.
  t.u16(4); t.u16(32); t.u16(0); t.u16(4); t.u16(4); t.u16(1); t.u16(0);
  t.u16(0x0020); t.u16(0xFFFF); t.u16(0);
  t.u16(0x0020); t.u16(0xFFFF);
  // Deltas are added modulo 65536: 0x20 - 31 gives glyph 1, and the closing segment's 0xFFFF + 1
  // wraps to glyph 0.
  t.i16(-31); t.i16(1);
  t.u16(0); t.u16(0);
  return t.bytes;
}

std::vector<std::uint8_t> loca_table() {
  Be t;
  // Offsets in units of two bytes. Glyph 0 runs from 0 to 0 and is empty; glyph 1 runs from 0 to
  // 12, which is the 24 bytes glyf_table writes.
  t.u16(0); t.u16(0); t.u16(12);
  return t.bytes;
}

std::vector<std::uint8_t> glyf_table() {
  Be t;
  // One contour with the bounding box 0, 0, 500, 1000. The whole record must stay 24 bytes long or
  // the last loca entry no longer fits.
  t.i16(1); t.i16(0); t.i16(0); t.i16(500); t.i16(1000);
  t.u16(3); t.u16(0);
  // One flag byte per corner. They mark coordinates that repeat the previous value, so just one x
  // delta and two y deltas follow for four points.
  t.u8(0x31); t.u8(0x11); t.u8(0x21); t.u8(0x11);
  t.i16(500);
  t.i16(1000); t.i16(-1000);
  return t.bytes;
}

std::vector<std::uint8_t> name_table() {
  const char* texts[4] = {"Public domain", "GlyphLessFont", "Regular", "Version 1.0"};
  // Offsets into the string storage, worked out by hand from the lengths 13, 13, 7 and 11. The
  // one-byte strings fill 0 to 44 and the UTF-16 ones follow with doubled lengths: 44, 70, 96,
  // 110. Changing a text means recomputing both arrays.
  const std::uint16_t mac_at[4] = {0, 13, 26, 33};
  const std::uint16_t win_at[4] = {44, 70, 96, 110};
  const int ids[5] = {0, 1, 2, 5, 6};
  // Name ids 1 and 6 use the same text, so five records per platform share four stored strings.
  const int text_of[5] = {0, 1, 2, 3, 1};
  Be t;
  // Ten records of 12 bytes after a 6-byte header put the storage at 126.
  t.u16(0); t.u16(10); t.u16(126);
  for (int i = 0; i < 5; ++i) {
    t.u16(1); t.u16(0); t.u16(0); t.u16(ids[i]);
    t.u16(static_cast<std::uint16_t>(std::string_view(texts[text_of[i]]).size()));
    t.u16(mac_at[text_of[i]]);
  }
  // Records have to be sorted by platform and then by name id, hence platform 1 in a loop of its
  // own before platform 3.
  for (int i = 0; i < 5; ++i) {
    t.u16(3); t.u16(1); t.u16(0x0409); t.u16(ids[i]);
    // Length in bytes, not characters: these strings are stored as UTF-16.
    t.u16(static_cast<std::uint16_t>(2 * std::string_view(texts[text_of[i]]).size()));
    t.u16(win_at[text_of[i]]);
  }
  for (const char* s : texts) t.text(s);
  for (const char* s : texts) t.utf16(s);
  return t.bytes;
}

std::vector<std::uint8_t> post_table() {
  Be t;
  t.u32(0x00020000); t.u32(0); t.i16(0); t.i16(0); t.u32(0);
  for (int i = 0; i < 4; ++i) t.u32(0);
  // Two glyphs: index 0 is the standard .notdef, and 258 is the first index past the 258 standard
  // names, so it picks the first string stored below, "box" with its length byte.
  t.u16(2); t.u16(0); t.u16(258);
  t.u8(3); t.text("box");
  return t.bytes;
}

// ------------------------------------------------------------ streams

Result<pdf::PdfStream> flate_stream(PdfDict dict, const std::vector<std::uint8_t>& bytes) {
  // Level 9 is the strongest setting; the larger inputs here, such as the 128 KiB glyph map, are
  // highly repetitive and shrink to very little.
  auto z = pdf::flate_compress(bytes, 9);
  if (!z) return fail(ErrorCode::internal, z.error().detail);
  dict.set("Filter", PdfValue::name("FlateDecode"));
  return pdf::make_stream(std::move(dict), std::move(*z));
}

PdfValue literal(std::string s) { return PdfValue::string(std::move(s), false); }

// The six font objects, added once per run; the composite font's reference.
Result<pdf::ObjectRef> add_font(pdf::ObjectStore& document) {
  // Built from the leaves up, because each dictionary needs the reference of the object it points
  // to: font file, descriptor, glyph map, descendant, Unicode map, then the composite font.
  const std::vector<std::uint8_t> font = glyphless_font();
  PdfDict file_dict;
  // The length of the font before compression, so it has to be taken from `font` and not from the
  // finished stream.
  file_dict.set("Length1", PdfValue::integer(static_cast<std::int64_t>(font.size())));
  auto file = flate_stream(std::move(file_dict), font);
  if (!file) return std::unexpected(file.error());
  const pdf::ObjectRef file_ref = document.add(PdfValue(std::move(*file)));

  PdfDict descriptor;
  descriptor.set("Type", PdfValue::name("FontDescriptor"));
  descriptor.set("FontName", PdfValue::name("GlyphLessFont"));
  // 1 for fixed pitch plus 4 for symbolic.
  descriptor.set("Flags", PdfValue::integer(5));
  descriptor.set("FontBBox", PdfValue(pdf::PdfArray{PdfValue::integer(0), PdfValue::integer(0),
                                                    PdfValue::integer(500), PdfValue::integer(1000)}));
  descriptor.set("ItalicAngle", PdfValue::integer(0));
  descriptor.set("Ascent", PdfValue::integer(1000));
  descriptor.set("Descent", PdfValue::integer(0));
  descriptor.set("CapHeight", PdfValue::integer(1000));
  descriptor.set("StemV", PdfValue::integer(80));
  descriptor.set("FontFile2", PdfValue(file_ref));
  const pdf::ObjectRef descriptor_ref = document.add(PdfValue(std::move(descriptor)));

  // Every CID maps to glyph 1, the empty box.
  std::vector<std::uint8_t> gid_map(131072);
  // Two bytes per CID, high byte first, for 65,536 CIDs. Setting the odd bytes makes each entry
  // 0x0001.
  for (std::size_t i = 1; i < gid_map.size(); i += 2) gid_map[i] = 1;
  auto map = flate_stream(PdfDict{}, gid_map);
  if (!map) return std::unexpected(map.error());
  const pdf::ObjectRef map_ref = document.add(PdfValue(std::move(*map)));

  PdfDict system_info;
  system_info.set("Registry", literal("Adobe"));
  system_info.set("Ordering", literal("Identity"));
  system_info.set("Supplement", PdfValue::integer(0));
  PdfDict descendant;
  descendant.set("Type", PdfValue::name("Font"));
  descendant.set("Subtype", PdfValue::name("CIDFontType2"));
  descendant.set("BaseFont", PdfValue::name("GlyphLessFont"));
  descendant.set("CIDSystemInfo", PdfValue(std::move(system_info)));
  descendant.set("FontDescriptor", PdfValue(descriptor_ref));
  // The default width, and with no /W array the width of every code. page_text divides by this
  // half em, so the two must change together.
  descendant.set("DW", PdfValue::integer(500));
  descendant.set("CIDToGIDMap", PdfValue(map_ref));
  const pdf::ObjectRef descendant_ref = document.add(PdfValue(std::move(descendant)));

  const std::string cmap = to_unicode_cmap();
  auto unicode = flate_stream(PdfDict{}, std::vector<std::uint8_t>(cmap.begin(), cmap.end()));
  if (!unicode) return std::unexpected(unicode.error());
  const pdf::ObjectRef unicode_ref = document.add(PdfValue(std::move(*unicode)));

  PdfDict type0;
  type0.set("Type", PdfValue::name("Font"));
  type0.set("Subtype", PdfValue::name("Type0"));
  type0.set("BaseFont", PdfValue::name("GlyphLessFont"));
  // Two-byte codes are taken as CIDs unchanged. The codes are the words' UTF-16 units, which the
  // ToUnicode map turns back into text for search and copying.
  type0.set("Encoding", PdfValue::name("Identity-H"));
  type0.set("DescendantFonts", PdfValue(pdf::PdfArray{PdfValue(descendant_ref)}));
  type0.set("ToUnicode", PdfValue(unicode_ref));
  return document.add(PdfValue(std::move(type0)));
}

// Gives the page's dictionary inside the store, for changing in place. On null, `why` says whether
// the object is missing or of the wrong kind.
PdfDict* page_dict(pdf::ObjectStore& document, pdf::ObjectRef ref, std::string& why) {
  PdfValue* page = document.find(ref);
  if (!page) {
    why = "page: object " + std::to_string(ref.num) + " is missing";
    return nullptr;
  }
  PdfDict* dict = page->as_dict();
  if (!dict) why = "page: object " + std::to_string(ref.num) + " is not a dictionary";
  return dict;
}

// The page's resources for changing: its own, or an object of their own
// (shared by the pages that name it). Inherited ones are copied onto the
// page first.
Result<PdfDict*> resources_for_change(pdf::ObjectStore& document, pdf::ObjectRef page_ref) {
  std::string why;
  PdfDict* page = page_dict(document, page_ref, why);
  if (!page) return std::unexpected(damaged(why));
  // Resources of the page's own settle the matter: if they do not read as a dictionary the call
  // fails, and nothing is taken from the parents instead.
  if (PdfValue* own = page->get("Resources")) {
    if (own->as_dict()) return own->as_dict();
    if (const pdf::ObjectRef* r = own->as_ref()) {
      PdfValue* target = document.find(*r);
      if (target && target->as_dict()) return target->as_dict();
    }
    return std::unexpected(damaged("page resources are not a dictionary"));
  }
  // Holds a copy, so that adding the font later does not change the ancestor and with it the
  // resources of other pages.
  std::optional<PdfDict> found;
  const PdfValue* parent = page->get("Parent");
  for (unsigned i = 0; i < ancestors_searched && parent; ++i) {
    const pdf::ObjectRef* r = parent->as_ref();
    const PdfValue* node = r ? document.find(*r) : nullptr;
    const PdfDict* dict = node ? node->as_dict() : nullptr;
    // A broken or missing parent ends the search without an error; the page then starts from empty
    // resources.
    if (!dict) break;
    if (const PdfValue* res = dict->get("Resources")) {
      if (res->as_dict()) {
        found = *res->as_dict();
      } else if (const pdf::ObjectRef* rr = res->as_ref()) {
        const PdfValue* target = document.find(*rr);
        if (target && target->as_dict()) found = *target->as_dict();
      }
      // The nearest ancestor with the key decides, even where its value does not read as a
      // dictionary. Looking further up would give the page resources it does not inherit.
      break;
    }
    parent = dict->get("Parent");
  }
  page = page_dict(document, page_ref, why);
  if (!page) return std::unexpected(damaged(why));
  // With nothing inherited the page gets an empty dictionary, to which font_resource_name can add
  // /Font.
  page->set("Resources", PdfValue(found ? std::move(*found) : PdfDict{}));
  PdfDict* own = page->get("Resources")->as_dict();
  if (!own) return std::unexpected(damaged("page resources"));
  return own;
}

// Gives the name under which `font` stands in these resources, adding it if needed. The page's
// text stream must use exactly this name.
Result<std::string> font_resource_name(pdf::ObjectStore& document, PdfDict& resources, pdf::ObjectRef font) {
  PdfDict* fonts = nullptr;
  PdfValue* entry = resources.get("Font");
  if (!entry) {
    resources.set("Font", PdfValue(PdfDict{}));
    fonts = resources.get("Font")->as_dict();
  } else if (entry->as_dict()) {
    fonts = entry->as_dict();
  } else if (const pdf::ObjectRef* r = entry->as_ref()) {
    // A font dictionary held as its own object is changed where it is, so other resources that
    // refer to it see the new entry too.
    PdfValue* target = document.find(*r);
    if (!target) return std::unexpected(damaged("fonts: object " + std::to_string(r->num) + " is missing"));
    fonts = target->as_dict();
    if (!fonts) return std::unexpected(damaged("fonts: object " + std::to_string(r->num) + " is not a dictionary"));
  } else {
    return std::unexpected(damaged("page fonts are not a dictionary"));
  }
  // Pages can share resources or a font dictionary. The second such page finds the entry made for
  // the first and reuses its name instead of adding another.
  for (const auto& [key, value] : *fonts)
    if (value.as_ref() && *value.as_ref() == font) return key;
  std::string name = font_name_base;
  // Does not replace a font the page already has: if the base name and the base name with 1 are
  // taken, the entry gets 2.
  for (std::uint64_t n = 1; fonts->has(name); ++n) name = font_name_base + std::to_string(n);
  fonts->set(name, PdfValue(font));
  return name;
}

// Four digits, highest first, so code 0x41 is written as 0041. Identity-H reads two bytes per
// code, so leading zeros cannot be dropped.
void append_hex_code(std::string& out, std::uint16_t code) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 15];
}

std::string page_text(const std::string& font, const std::vector<PlacedWord>& words) {
  // The Q closes the q of the opening stream and so undoes whatever the page's content did to the
  // matrix or clip. The font is set at size 1, which leaves all scaling to each word's Tm.
  std::string out = "\nQ\nBT\n3 Tr\n/" + font + " 1 Tf\n";
  for (const PlacedWord& w : words) {
    const double la = std::hypot(w.advance.x, w.advance.y);
    const double lu = std::hypot(w.up.x, w.up.y);
    // Written as a negated "all good" test so that NaN fails it as well. A box with almost no
    // width or height would give a matrix that cannot be inverted.
    if (!(std::isfinite(la) && std::isfinite(lu) && la > 0.01 && lu > 0.01) || w.codes.empty()) continue;
    const double n = static_cast<double>(w.codes.size());
    // n glyphs of half an em span 0.5 * n text units, so dividing the advance by that makes the
    // word fill its box exactly. Four codes with advance (40, 0), up (0, 12) and origin (100, 700)
    // give 20 0 0 12 100 700, and 4 * 0.5 * 20 is 40 again.
    const double m[6] = {w.advance.x / (0.5 * n), w.advance.y / (0.5 * n), w.up.x, w.up.y, w.origin.x, w.origin.y};
    // The origin has not been checked so far, and the division can overflow for a huge advance on
    // a single code.
    bool finite = true;
    for (double v : m) finite = finite && std::isfinite(v);
    if (!finite) continue;
    for (double v : m) out += pdf::format_real(v) + " ";
    out += "Tm <";
    for (std::uint16_t code : w.codes) append_hex_code(out, code);
    // The space is not counted in n, so it lies beyond the word's box and leaves the fit of its
    // letters alone. It keeps extracted words apart.
    if (w.space_after) out += "0020";
    out += "> Tj\n";
  }
  out += "ET\n";
  return out;
}

}  // namespace

Result<std::uint32_t> add_text_layer(pdf::ObjectStore& document, const std::vector<PageWords>& pages) {
  // With no words at all the document is left untouched, without even an unused font.
  bool any = false;
  for (const PageWords& p : pages) any = any || !p.words.empty();
  if (!any) return 0u;
  const std::vector<pdf::ObjectRef> page_list = document.page_list();
  // Added before the loop, so all pages refer to the same font objects.
  auto font = add_font(document);
  if (!font) return std::unexpected(font.error());
  std::uint32_t count = 0;
  for (const PageWords& record : pages) {
    if (record.words.empty()) continue;
    // `record.page` is a zero-based index into the page list; one past its end is refused.
    if (record.page >= page_list.size())
      return std::unexpected(damaged("page " + std::to_string(record.page) + " missing"));
    const pdf::ObjectRef page_ref = page_list[record.page];
    auto resources = resources_for_change(document, page_ref);
    if (!resources) return std::unexpected(resources.error());
    auto name = font_resource_name(document, **resources, *font);
    if (!name) return std::unexpected(name.error());

    // Needs the resource name first, since the stream selects the font by it.
    const std::string text = page_text(*name, record.words);
    PdfDict opening_dict;
    opening_dict.set("Length", PdfValue::integer(2));
    // Written uncompressed: at two bytes there is nothing to gain. /Length has to match the two
    // bytes given here.
    const pdf::ObjectRef opening = document.add(PdfValue(pdf::PdfStream(std::move(opening_dict), {'q', '\n'})));
    auto stream = flate_stream(PdfDict{}, std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!stream) return std::unexpected(stream.error());
    const pdf::ObjectRef text_ref = document.add(PdfValue(std::move(*stream)));

    std::string why;
    // The page is looked up again after the objects above were added, rather than through a
    // pointer held across those calls.
    PdfDict* page = page_dict(document, page_ref, why);
    if (!page) return std::unexpected(damaged(why));
    // The order is what makes the wrapping work: q first, the page's own streams in their old
    // order, then the text stream that begins with Q.
    pdf::PdfArray contents{PdfValue(opening)};
    if (const PdfValue* existing = page->get("Contents")) {
      if (const pdf::PdfArray* array = existing->as_array()) {
        // The streams are spliced in one by one, because /Contents may be an array of streams but
        // not an array of arrays.
        contents.insert(contents.end(), array->begin(), array->end());
      } else if (const pdf::ObjectRef* r = existing->as_ref()) {
        // A reference may lead to an array, whose entries are then copied in; the array object
        // itself stays as it was for others that use it. Otherwise the reference itself becomes
        // one entry.
        const PdfValue* target = document.find(*r);
        if (target && target->as_array())
          contents.insert(contents.end(), target->as_array()->begin(), target->as_array()->end());
        else
          contents.push_back(*existing);
      } else {
        return std::unexpected(damaged("page contents"));
      }
    }
    contents.push_back(PdfValue(text_ref));
    page->set("Contents", PdfValue(std::move(contents)));
    count += static_cast<std::uint32_t>(record.words.size());
  }
  return count;
}

// Lays the tables out first, since the directory at the front needs their offsets and checksums,
// then writes directory and data, and patches the whole-file checksum into head last.
std::vector<std::uint8_t> glyphless_font() {
  struct Table {
    const char* tag;
    std::vector<std::uint8_t> data;
  };
  // Data order in the file; the directory lists the tags sorted.
  std::vector<Table> tables = {{"head", head_table()}, {"hhea", hhea_table()}, {"maxp", maxp_table()},
                               {"OS/2", os2_table()},  {"hmtx", hmtx_table()}, {"cmap", cmap_table()},
                               {"loca", loca_table()}, {"glyf", glyf_table()}, {"name", name_table()},
                               {"post", post_table()}};
  std::vector<std::uint32_t> offsets;
  // A 12-byte header and ten 16-byte directory entries put the first table, head, at byte 172.
  std::uint32_t at = 12 + 16 * static_cast<std::uint32_t>(tables.size());
  for (const Table& t : tables) {
    offsets.push_back(at);
    // Rounds up to a multiple of four: head's 54 bytes take 56, so hhea starts at 228. The data
    // loop below pads by the same rule, or the offsets would not hold.
    at += (static_cast<std::uint32_t>(t.data.size()) + 3) & ~3u;
  }
  std::vector<std::size_t> order(tables.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not tables, so that `offsets` stays in step with the data. Comparison is by
  // byte, which puts OS/2 before the lower-case tags.
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return std::string_view(tables[x].tag) < std::string_view(tables[y].tag); });
  Be file;
  // The search fields follow from the table count: the largest power of two up to 10 is 8, giving
  // 8 * 16 = 128, its exponent 3, and 160 - 128 = 32. They and the literal 10 must change if a
  // table is added.
  file.u32(0x00010000); file.u16(10); file.u16(128); file.u16(3); file.u16(32);
  for (std::size_t i : order) {
    file.text(tables[i].tag);
    // For head this is the sum with the adjustment still zero, as the font format asks.
    file.u32(table_checksum(tables[i].data));
    file.u32(offsets[i]);
    file.u32(static_cast<std::uint32_t>(tables[i].data.size()));
  }
  for (const Table& t : tables) {
    file.bytes.insert(file.bytes.end(), t.data.begin(), t.data.end());
    while (file.bytes.size() % 4) file.bytes.push_back(0);
  }
  // Taken over the complete padded file while the field is zero; adding the result back brings the
  // file's sum to the constant, modulo 2^32.
  const std::uint32_t adjustment = 0xB1B0AFBA - table_checksum(file.bytes);
  // offsets[0] belongs to head because head comes first in `tables`; the field is 8 bytes into it,
  // at 180.
  const std::size_t head = offsets[0] + 8;
  for (int k = 0; k < 4; ++k) file.bytes[head + k] = static_cast<std::uint8_t>(adjustment >> (24 - 8 * k));
  return file.bytes;
}

// Maps each code to the same UTF-16 value, which is why the codes of a PlacedWord can be plain
// characters.
std::string to_unicode_cmap() {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\n"
      "endcodespacerange\n";
  std::vector<std::string> lines;
  for (int h = 0; h < 256; ++h) {
    // D8 to DF are the surrogates, which are no characters by themselves. Skipping these eight
    // leaves 248 ranges.
    if (h >= 0xD8 && h <= 0xDF) continue;
    char line[40];
    // One range per high byte, since only the last byte may vary within a range. For h = 4 the
    // line is <0400> <04FF> <0400>.
    std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", h, h, h);
    lines.emplace_back(line);
  }
  // A block may hold at most 100 ranges, so the 248 lines come out as blocks of 100, 100 and 48.
  for (std::size_t i = 0; i < lines.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, lines.size() - i);
    out += std::to_string(n) + " beginbfrange\n";
    for (std::size_t k = 0; k < n; ++k) out += lines[i + k];
    out += "endbfrange\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

}  // namespace vl::ocr
