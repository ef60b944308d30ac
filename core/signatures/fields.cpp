/*
 * Finds the signature fields of a PDF's form tree and reads the small values a signature check
 * needs from them: names, rectangles, permission levels, stored validation streams and dates.
 * document_signature_fields starts at the catalog's AcroForm and hands each top-level entry to
 * collect_signature_fields, which recurses with one visited set and one result list shared by the
 * whole walk. signature_fields_listed runs that same walk over a view read on demand, to tell
 * whether any field exists. Malformed input yields an empty result or a default.
 */
#include "core/base/text.hpp"
#include "core/der/der.hpp"
#include "core/signatures/signatures.hpp"

#include <algorithm>

namespace vl {

namespace {

constexpr std::string_view kT = "T";
constexpr std::string_view kFT = "FT";
constexpr std::string_view kKids = "Kids";
constexpr std::string_view kV = "V";
constexpr std::string_view kRect = "Rect";
constexpr std::string_view kSig = "Sig";
constexpr std::string_view kReference = "Reference";
constexpr std::string_view kTransformMethod = "TransformMethod";
constexpr std::string_view kTransformParams = "TransformParams";
constexpr std::string_view kDocMDP = "DocMDP";
// 64 MiB (67,108,864 bytes), applied per stream, both to the raw bytes taken from the file and as
// the limit given to the decoder.
constexpr std::size_t kDssStreamLimit = 64u << 20;

// A key read resolved; null when absent or unresolvable.
const PdfValue* resolved(const ObjectStore& store, const PdfDict& dict, std::string_view key) {
  const PdfValue* v = dict.get(key);
  return v ? store.resolve(*v) : nullptr;
}

}  // namespace

// Depth-first walk that passes the full name and field type down, since a child without its own FT
// takes its parent's. A node is listed only if it has no named kids, its type is Sig and its V
// resolves to a dictionary.
void collect_signature_fields(const ObjectStore& store, const PdfValue& value, const std::string& parent_name,
                              const std::optional<std::string>& inherited_type, unsigned level,
                              VisitedRefs& visited, std::vector<SignatureField>& out) {
  if (level > kMaxFieldLevel || out.size() >= kMaxSignatureFields) return;
  std::optional<ObjectRef> candidate;
  if (const ObjectRef* ref = value.as_ref()) {
    // Marked before descending, so a Kids loop ends here and a field referenced twice is listed
    // once. Direct values have no reference to remember; the level limit bounds them.
    if (!visited.insert(*ref).second) return;
    candidate = *ref;
  }
  const PdfDict* field = store.resolve_dict(value);
  if (!field) return;

  std::string name = parent_name;
  if (const PdfValue* t = field->get(kT); t && t->as_string()) {
    std::string part = decode_pdf_text(t->as_string()->bytes);
    // Under parent "form", T "sig1" gives "form.sig1". An empty T keeps the parent's name without
    // a trailing dot.
    if (parent_name.empty())
      name = part;
    else if (!part.empty())
      name = parent_name + "." + part;
  }
  std::optional<std::string> type = inherited_type;
  if (const PdfValue* ft = field->get(kFT); ft && ft->as_name()) type = ft->as_name()->bytes;

  const PdfValue* kids = resolved(store, *field, kKids);
  const PdfArray* kid_array = kids ? kids->as_array() : nullptr;
  if (kid_array) {
    std::vector<const PdfValue*> picked;
    // Kids with a T are fields of their own; those without are taken as widgets of this field.
    for (const PdfValue& kid : *kid_array) {
      const PdfDict* d = store.resolve_dict(kid);
      if (d && d->has(kT)) picked.push_back(&kid);
    }
    if (!picked.empty()) {
      for (const PdfValue* kid : picked)
        collect_signature_fields(store, *kid, name, type, level + 1, visited, out);
      // One named kid is enough to make this node a pure parent: its own V and its unnamed kids
      // are then not looked at.
      return;
    }
  }

  // With no FT here or above, type is empty, which compares unequal to the name, so the node is
  // dropped.
  if (type != kSig) return;
  const PdfValue* v = resolved(store, *field, kV);
  const PdfDict* sig = v ? v->dict_or_stream_dict() : nullptr;
  if (!sig) return;

  SignatureField result;
  result.name = std::move(name);
  result.signature = *sig;
  const PdfDict* rect_holder = nullptr;
  // Field and widget may be merged in one dictionary, and then the field's own reference is the
  // widget. Otherwise the first kid stands for the field, even if there are more.
  if (field->has(kRect)) {
    result.widget = candidate;
    rect_holder = field;
  } else if (kid_array && !kid_array->empty()) {
    const PdfValue& first = kid_array->front();
    if (const ObjectRef* r = first.as_ref()) result.widget = *r;
    rect_holder = store.resolve_dict(first);
  }
  if (rect_holder) {
    if (const PdfValue* r = resolved(store, *rect_holder, kRect)) {
      if (auto rect = read_rect(store, *r)) {
        result.rect = *rect;
        // read_rect has already ordered the corners, so this fails for a rectangle without width
        // or height: [10 10 10 50] keeps its rect but rect_ok is false.
        result.rect_ok = (*rect)[2] > (*rect)[0] && (*rect)[3] > (*rect)[1];
      }
    }
  }
  out.push_back(std::move(result));
}

std::vector<SignatureField> document_signature_fields(const ObjectStore& store) {
  std::vector<SignatureField> out;
  const PdfDict* catalog = store.catalog();
  if (!catalog) return out;
  const PdfValue* form_value = catalog->get("AcroForm");
  const PdfDict* form = form_value ? store.resolve_dict(*form_value) : nullptr;
  if (!form) return out;
  const PdfValue* fields = resolved(store, *form, "Fields");
  const PdfArray* list = fields ? fields->as_array() : nullptr;
  if (!list) return out;
  VisitedRefs visited;
  for (const PdfValue& entry : *list) collect_signature_fields(store, entry, "", std::nullopt, 0, visited, out);
  return out;
}

FieldsListed signature_fields_listed(std::shared_ptr<const pdf::ByteSource> source,
                                     const std::function<bool()>& stopped, CheckWork* work) {
  auto image = pdf::SparseImage::on_demand(std::move(source));
  if (!image) return FieldsListed::unsure;
  pdf::ParseOptions options;
  options.stopped = stopped;
  auto store = pdf::parse_sparse_image(std::make_shared<pdf::SparseImage>(std::move(*image)), options);
  if (!store) {
    // What cannot be decrypted shows no signature, as the whole parse
    // finds (verify_signatures).
    const ErrorCode code = store.error().code;
    return code == ErrorCode::password_required || code == ErrorCode::unsupported_security ? FieldsListed::none
                                                                                             : FieldsListed::unsure;
  }
  // The walk of the whole check, over the objects it reaches (its bounds:
  // each object once, 32 levels, 100 signature fields).
  const bool any = !document_signature_fields(*store).empty();
  // Counted before the stop test, so that work done by a stopped run is still reported.
  if (work) work->bytes_decoded += store->objects.work().bytes_decoded;
  // Tested ahead of the result, because a stopped walk may have missed objects.
  if (stopped && stopped()) return FieldsListed::unsure;
  // A field found settles the answer; late repairs below only cast doubt on finding none.
  if (any) return FieldsListed::some;
  // An object that did not read where the table put it is looked for by a
  // scan in the whole parse, which may then find a field.
  if (!store->objects.late_repairs().empty()) return FieldsListed::unsure;
  return FieldsListed::none;
}

std::optional<PdfRect> read_rect(const ObjectStore& store, const PdfValue& value) {
  const PdfValue* v = store.resolve(value);
  const PdfArray* a = v ? v->as_array() : nullptr;
  if (!a) return std::nullopt;
  std::vector<double> numbers;
  for (const PdfValue& e : *a) {
    // Entries that are not numbers are skipped, so four numbers among other values still count.
    // Each is rounded to single precision.
    if (auto n = e.as_number()) numbers.push_back(static_cast<double>(static_cast<float>(*n)));
  }
  if (numbers.size() != 4) return std::nullopt;
  // Any two opposite corners are accepted: [200 50 100 80] becomes 100, 50, 200, 80.
  return PdfRect{std::min(numbers[0], numbers[2]), std::min(numbers[1], numbers[3]),
                 std::max(numbers[0], numbers[2]), std::max(numbers[1], numbers[3])};
}

// The leading bytes choose the encoding: FE FF for big-endian UTF-16, EF BB BF for UTF-8, anything
// else one character per byte. The output is UTF-8.
std::string decode_pdf_text(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::string out;
  if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    std::vector<std::uint16_t> units;
    // An odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<std::uint16_t>((byte(i) << 8) | byte(i + 1)));
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::uint32_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        // A surrogate pair makes one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The extra increment skips the second half.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        // An unpaired surrogate becomes the replacement character.
        append_utf8(out, 0xFFFD);
      } else {
        append_utf8(out, u);
      }
    }
    return out;
  }
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    auto rest = bytes.substr(3);
    return utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  }
  // Each byte is used as the code point of the same number, so E9 becomes U+00E9.
  for (std::size_t i = 0; i < bytes.size(); ++i) append_utf8(out, byte(i));
  return out;
}

std::optional<std::int64_t> read_mdp_permissions(const ObjectStore& store, const PdfDict& signature) {
  const PdfValue* ref = resolved(store, signature, kReference);
  const PdfArray* list = ref ? ref->as_array() : nullptr;
  if (!list) return std::nullopt;
  for (const PdfValue& entry : *list) {
    const PdfValue* v = store.resolve(entry);
    const PdfDict* d = v ? v->as_dict() : nullptr;  // a stream does not count
    // A broken entry ends the search with no answer, whereas an entry with another transform
    // method is just passed over.
    if (!d) return std::nullopt;
    const PdfValue* method = d->get(kTransformMethod);
    if (!method || !method->is_name(kDocMDP)) continue;
    const PdfValue* params = resolved(store, *d, kTransformParams);
    const PdfDict* p = params ? params->as_dict() : nullptr;
    if (p) {
      if (const PdfValue* level = p->get("P"); level && level->as_int()) return *level->as_int();
    }
    // DocMDP without a readable integer P counts as level 2, the PDF default. An empty result
    // therefore means that no DocMDP entry was reached.
    return 2;
  }
  return std::nullopt;
}

// `file` must be the bytes `store` was parsed from, since offsets are taken from offset_base
// within it. Entries that are not streams are skipped, so positions in the result may differ from
// those in the array.
std::vector<Bytes> read_dss_streams(const ObjectStore& store, const PdfDict& dss, std::string_view key,
                                    ByteView file) {
  std::vector<Bytes> out;
  const PdfValue* v = resolved(store, dss, key);
  const PdfArray* list = v ? v->as_array() : nullptr;
  if (!list) return out;
  for (const PdfValue& entry : *list) {
    const PdfValue* e = store.resolve(entry);
    const PdfStream* s = e ? e->as_stream() : nullptr;
    if (!s) continue;
    // Data the check's parse left out is read now, from the file.
    PdfStream read;
    // The start is compared with the file size first, so the subtraction after it cannot wrap.
    // With 1000 bytes, base 10 and offset 900, at most 90 bytes may follow.
    if (s->left_out && s->data_offset && s->left_out <= kDssStreamLimit &&
        store.offset_base + *s->data_offset <= file.size() &&
        s->left_out <= file.size() - store.offset_base - *s->data_offset) {
      // The dictionary goes along because it names the filters the decoder must undo.
      read.dict = s->dict;
      const ByteView data = file.subspan(static_cast<std::size_t>(store.offset_base + *s->data_offset),
                                         static_cast<std::size_t>(s->left_out));
      read.data.assign(data.begin(), data.end());
      s = &read;
    }
    auto decoded = pdf::decode_stream(*s, kDssStreamLimit);
    // A stream that does not decode is returned with its raw data, so it still has an entry.
    out.push_back(decoded ? std::move(*decoded) : s->data);
  }
  return out;
}

std::optional<std::int64_t> parse_pdf_date(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "D:") text.remove_prefix(2);
  // The count of leading digits decides which parts exist. Only whole pairs count: "D:2024051" has
  // seven digits, so the month is 5 and the day defaults to 1.
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n < 4) return std::nullopt;
  // Does no bounds check; callers must have n cover at + len.
  auto num = [&](std::size_t at, std::size_t len) {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::int64_t year = num(0, 4);
  std::int64_t month = n >= 6 ? num(4, 2) : 1;
  std::int64_t day = n >= 8 ? num(6, 2) : 1;
  std::int64_t hour = n >= 10 ? num(8, 2) : 0;
  std::int64_t minute = n >= 12 ? num(10, 2) : 0;
  std::int64_t second = n >= 14 ? num(12, 2) : 0;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // Days are added to the first of the month, so a day past its end runs on into the next: 30
  // February 2023 becomes 2 March.
  std::int64_t t = unix_from_civil(year, month, 1, hour, minute, second) + (day - 1) * 86400;
  if (n < text.size() && (text[n] == '+' || text[n] == '-')) {
    std::string digits;
    // Keeping digits alone drops the apostrophes, so +02'00' reads as 0200.
    for (std::size_t i = n + 1; i < text.size(); ++i)
      if (text[i] >= '0' && text[i] <= '9') digits += text[i];
    std::int64_t offset = 0;
    if (digits.size() >= 2) {
      if (auto h = parse_two_digits(digits[0], digits[1])) offset += *h * 3600;
      if (digits.size() >= 4)
        if (auto m = parse_two_digits(digits[2], digits[3])) offset += *m * 60;
    }
    // Local time ahead of UTC is moved back: 12:00 at +02'00' is 10:00 UTC. Without a sign the
    // time is taken as UTC.
    t += text[n] == '+' ? -offset : offset;
  }
  return t;
}

}  // namespace vl
