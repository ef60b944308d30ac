// Writing a whole ObjectStore as a new file: the compact layout (object
// streams and a cross-reference stream), or every object at top level with a
// cross-reference stream or a classic table.
#include <algorithm>

#include "core/pdf/pdf.hpp"
#include "core/pdf/write_util.hpp"

namespace vl::pdf {

namespace {

constexpr std::size_t objects_per_stream = 100;

void write_body(const PdfValue& value, Bytes& out) {
  if (auto s = value.as_stream()) {
    write_stream_head(*s, out);
    out.insert(out.end(), s->data.begin(), s->data.end());
    append(out, "\nendstream");
  } else {
    write_object(value, out);
  }
}

void write_top_level(ObjectRef ref, const PdfValue& value, Bytes& out) {
  append_int(out, ref.num);
  out.push_back(' ');
  append_int(out, ref.gen);
  append(out, " obj\n");
  write_body(value, out);
  append(out, "\nendobj\n");
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

bool is_structure_stream(const PdfValue& value) {
  auto s = value.as_stream();
  return s && (s->dict.name_is("Type", "ObjStm") || s->dict.name_is("Type", "XRef"));
}

struct Slot {
  std::uint8_t type = 0;
  std::uint64_t field2 = 0;
  std::uint16_t field3 = 0;
};

// Trailer keys that describe the old cross-reference data, not the document.
bool is_section_key(std::string_view key) {
  for (std::string_view k : {"Size", "Prev", "XRefStm", "Type", "W", "Index", "Length", "Filter",
                             "DecodeParms", "DL"})
    if (key == k) return true;
  return false;
}

}  // namespace

PdfResult<Bytes> write_document(const ObjectStore& store) {
  const bool encrypted = store.trailer.has("Encrypt");
  const bool stream_form = store.xref_form == XrefForm::stream;
  const bool compact = stream_form && !encrypted;

  std::size_t estimate = 1024;
  for (const auto& [ref, value] : store.objects)
    estimate += 64 + (value.as_stream() ? value.as_stream()->data.size() + 64 : 32);
  Bytes out;
  out.reserve(estimate);
  append(out, "%PDF-");
  append(out, store.version.empty() ? "1.7" : store.version);
  out.push_back('\n');
  if (store.header_comment.empty()) {
    static constexpr std::uint8_t comment[] = {'%', 0xE2, 0xE3, 0xCF, 0xD3};
    out.insert(out.end(), std::begin(comment), std::end(comment));
  } else {
    append(out, store.header_comment);
  }
  out.push_back('\n');

  // Slots by object number; object 0 heads the free list.
  std::uint32_t next_num = store.max_object_number() + 1;
  std::map<std::uint32_t, Slot> slots;

  std::optional<ObjectRef> encrypt_ref;
  if (auto e = store.trailer.get("Encrypt"); e && e->as_ref()) encrypt_ref = *e->as_ref();
  bool linearized = false;
  if (compact)
    for (const auto& [ref, value] : store.objects)
      if (auto d = value.as_dict(); d && d->has("Linearized")) linearized = true;

  std::vector<std::pair<ObjectRef, const PdfValue*>> packed;
  for (const auto& [ref, value] : store.objects) {
    if (is_structure_stream(value)) continue;
    bool top_level = true;
    if (compact) {
      auto d = value.as_dict();
      top_level = value.as_stream() || ref.gen != 0 || (encrypt_ref && *encrypt_ref == ref) ||
                  (d && (d->name_is("Type", "ObjStm") || d->name_is("Type", "XRef"))) ||
                  (linearized && d && d->name_is("Type", "Catalog"));
    }
    if (!top_level) {
      packed.emplace_back(ref, &value);
      continue;
    }
    slots[ref.num] = {1, out.size(), ref.gen};
    write_top_level(ref, value, out);
  }

  for (std::size_t begin = 0; begin < packed.size(); begin += objects_per_stream) {
    std::size_t end = std::min(packed.size(), begin + objects_per_stream);
    const std::uint32_t stream_num = next_num++;
    Bytes header, body;
    for (std::size_t i = begin; i < end; ++i) {
      if (i != begin) header.push_back(' ');
      append_int(header, packed[i].first.num);
      header.push_back(' ');
      append_int(header, body.size());
      write_object(*packed[i].second, body);
      body.push_back('\n');
      slots[packed[i].first.num] = {2, stream_num, static_cast<std::uint16_t>(i - begin)};
    }
    header.push_back('\n');
    PdfDict dict;
    dict.set("Type", PdfValue::name("ObjStm"));
    dict.set("N", PdfValue::integer(static_cast<std::int64_t>(end - begin)));
    dict.set("First", PdfValue::integer(static_cast<std::int64_t>(header.size())));
    header.insert(header.end(), body.begin(), body.end());
    slots[stream_num] = {1, out.size(), 0};
    write_top_level({stream_num, 0}, PdfValue(make_stream(std::move(dict), std::move(header))), out);
  }

  PdfDict trailer;
  for (const auto& [key, value] : store.trailer)
    if (!is_section_key(key)) trailer.set(key, value);

  const std::uint64_t section = out.size();
  if (stream_form) {
    const std::uint32_t xref_num = next_num++;
    slots[xref_num] = {1, section, 0};
    const std::uint32_t size = xref_num + 1;
    for (const auto& [num, slot] : slots)
      if (slot.type == 1 && slot.field2 > 0xFFFFFFFFull)
        return pdf_fail("file too large for a cross-reference stream (4 GiB or more)");
    Bytes data;
    data.reserve(std::size_t{size} * 7);
    for (std::uint32_t num = 0; num < size; ++num) {
      auto it = slots.find(num);
      if (it == slots.end()) {
        data.push_back(0);
        put_be(data, 0, 4);
        put_be(data, num == 0 ? 0xFFFF : 0, 2);
      } else {
        data.push_back(it->second.type);
        put_be(data, it->second.field2, 4);
        put_be(data, it->second.field3, 2);
      }
    }
    PdfDict dict;
    dict.set("Type", PdfValue::name("XRef"));
    dict.set("Size", PdfValue::integer(size));
    dict.set("W", PdfValue(PdfArray{PdfValue::integer(1), PdfValue::integer(4), PdfValue::integer(2)}));
    dict.set("Index", PdfValue(PdfArray{PdfValue::integer(0), PdfValue::integer(size)}));
    for (auto& [key, value] : trailer) dict.set(key, value);
    write_top_level({xref_num, 0}, PdfValue(make_stream(std::move(dict), std::move(data))), out);
  } else {
    const std::uint32_t size = next_num;
    for (const auto& [num, slot] : slots)
      if (slot.field2 > 9999999999ull) return pdf_fail("file too large for a cross-reference table");
    // Free entries form a list headed by object 0.
    std::vector<std::uint32_t> free_nums;
    for (std::uint32_t num = 1; num < size; ++num)
      if (!slots.count(num)) free_nums.push_back(num);
    append(out, "xref\n0 ");
    append_int(out, size);
    out.push_back('\n');
    std::size_t free_index = 0;
    for (std::uint32_t num = 0; num < size; ++num) {
      auto it = num == 0 ? slots.end() : slots.find(num);
      if (it == slots.end()) {
        std::uint32_t next_free = free_index < free_nums.size() ? free_nums[free_index] : 0;
        if (num != 0) ++free_index;
        if (num != 0 && free_index < free_nums.size()) next_free = free_nums[free_index];
        else if (num != 0) next_free = 0;
        append_padded(out, next_free, 10);
        append(out, num == 0 ? " 65535 f \n" : " 00000 f \n");
      } else {
        append_padded(out, it->second.field2, 10);
        out.push_back(' ');
        append_padded(out, it->second.field3, 5);
        append(out, " n \n");
      }
    }
    trailer.set("Size", PdfValue::integer(size));
    append(out, "trailer\n");
    write_object(PdfValue(std::move(trailer)), out);
    out.push_back('\n');
  }
  append(out, "startxref\n");
  append_int(out, section);
  append(out, "\n%%EOF\n");
  return out;
}

}  // namespace vl::pdf
