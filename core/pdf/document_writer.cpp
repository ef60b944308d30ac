// Writing a whole ObjectStore as a new file: the compact layout (object
// streams and a cross-reference stream), or every object at top level with a
// cross-reference stream or a classic table.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "core/base/random.hpp"
#include "core/pdf/byte_source.hpp"
#include "core/pdf/crypto.hpp"
#include "core/pdf/pdf.hpp"
#include "core/pdf/write_util.hpp"

namespace vl::pdf {

namespace {

constexpr std::size_t objects_per_stream = 100;
// Object and cross-reference streams are deflated at zlib's level 9: on
// 2.6 MB of page, outline and note dictionaries in streams of 100 objects it
// took 0.86 x the time of the default level 6 for 4 % less (1.4 % less, the
// same time, on a manual's 42 KB).
constexpr int structure_level = 9;

// The file as it is written: whole in `buf` when there is no sink, else
// handed to the sink in pieces of about 1 MiB, large stream data straight
// from where the store holds it. A merge of 54 MB of images spent a third of
// its time copying the file into one buffer and that buffer into the
// caller's.
struct Output {
  ByteSink* sink = nullptr;
  // Object and cross-reference streams deflated (every save but the long
  // jobs' rewritten files, which keep them as plain bytes).
  bool deflate_structure = true;
  Bytes buf;
  std::uint64_t flushed = 0;

  static constexpr std::size_t piece = std::size_t{1} << 20;
  static constexpr std::size_t direct = std::size_t{64} << 10;

  std::uint64_t pos() const { return flushed + buf.size(); }
  Result<void> flush() {
    if (!sink || buf.empty()) return {};
    VL_TRY(sink->write(buf));
    flushed += buf.size();
    buf.clear();
    return {};
  }
  Result<void> flush_full() { return buf.size() >= piece ? flush() : Result<void>{}; }
  Result<void> put(ByteView data) {
    if (sink && data.size() >= direct) {
      VL_TRY(flush());
      VL_TRY(sink->write(data));
      flushed += data.size();
      return {};
    }
    buf.insert(buf.end(), data.begin(), data.end());
    return {};
  }
};

// Data left in the file, copied from there a piece at a time. A piece that
// does not read ends the save: a file cut short or changed underneath is
// never written out with success.
Result<void> put_encrypted_from_source(const PdfStream& s, Output& out) {
  // AES-256-CBC with PKCS#7 padding after a 16-byte IV: whole blocks, one
  // more than the data fills.
  const std::uint64_t length = 16 + (s.left_out / 16 + 1) * 16;
  write_stream_head(s, length, out.buf);
  auto iv = VL_TRY(random_bytes(16));
  VL_TRY(out.put(iv));
  const detail::Libcrypto* lib = detail::libcrypto();
  if (!lib) return fail(ErrorCode::internal, "AES encryption: " + detail::libcrypto_missing());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(lib->EVP_CIPHER_CTX_free)> ctx(lib->EVP_CIPHER_CTX_new(),
                                                                           lib->EVP_CIPHER_CTX_free);
  const auto failed = [] { return fail(ErrorCode::internal, "AES encryption failed"); };
  if (!ctx ||
      lib->EVP_EncryptInit_ex(ctx.get(), lib->EVP_aes_256_cbc(), nullptr, s.encrypt_on_write->data(), iv.data()) != 1)
    return failed();
  Bytes piece, sealed;
  std::uint64_t written = 16;
  for (std::uint64_t done = 0; done <= s.left_out;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Output::piece, s.left_out - done));
    const bool last = done + n == s.left_out;
    piece.resize(n);
    if (n > 0 && !s.source->read(s.source_offset + done, piece))
      return fail(ErrorCode::file_unreadable, "the file could no longer be read");
    sealed.resize(n + 32);
    int made = 0, tail = 0;
    if (lib->EVP_EncryptUpdate(ctx.get(), sealed.data(), &made, piece.data(), static_cast<int>(n)) != 1)
      return failed();
    if (last && lib->EVP_EncryptFinal_ex(ctx.get(), sealed.data() + made, &tail) != 1) return failed();
    sealed.resize(static_cast<std::size_t>(made + tail));
    VL_TRY(out.put(sealed));
    written += sealed.size();
    done += n;
    if (last) break;
  }
  if (written != length) return fail(ErrorCode::internal, "AES encryption failed");
  return {};
}

Result<void> put_from_source(const PdfStream& s, Output& out) {
  if (!s.source) return pdf_fail("stream data was not read");
  if (s.encrypt_on_write) return put_encrypted_from_source(s, out);
  write_stream_head(s, s.left_out, out.buf);
  Bytes piece;
  for (std::uint64_t done = 0; done < s.left_out;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Output::piece, s.left_out - done));
    piece.resize(n);
    if (!s.source->read(s.source_offset + done, piece))
      return fail(ErrorCode::file_unreadable, "the file could no longer be read");
    VL_TRY(out.put(piece));
    done += n;
  }
  return {};
}

Result<void> write_body(ObjectRef ref, const PdfValue& value, Output& out, const StreamDataSource* source) {
  if (auto s = value.as_stream()) {
    if (auto length = source ? source->length_elsewhere(ref, *s) : std::nullopt) {
      write_stream_head(*s, *length, out.buf);
      Bytes piece;
      for (std::uint64_t done = 0; done < *length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Output::piece, *length - done));
        piece.resize(n);
        VL_TRY(source->read_data(ref, *s, done, piece));
        VL_TRY(out.put(piece));
        done += n;
      }
    } else if (!s->held()) {
      VL_TRY(put_from_source(*s, out));
    } else {
      write_stream_head(*s, out.buf);
      VL_TRY(out.put(s->bytes()));
    }
    append(out.buf, "\nendstream");
  } else {
    write_object(value, out.buf);
  }
  return {};
}

Result<void> write_top_level(ObjectRef ref, const PdfValue& value, Output& out,
                             const StreamDataSource* source = nullptr) {
  append_int(out.buf, ref.num);
  out.buf.push_back(' ');
  append_int(out.buf, ref.gen);
  append(out.buf, " obj\n");
  VL_TRY(write_body(ref, value, out, source));
  append(out.buf, "\nendobj\n");
  return out.flush_full();
}

void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// Objects some readers refuse: a number written longer than their token
// buffers (a file carries a 100,000-digit /Pi; MuPDF cuts tokens at 64 KiB)
// or nesting deeper than they follow (MuPDF stops at about 250; a pdfTeX
// file chains 300 actions through /Next). In an object stream, MuPDF then
// drops the whole stream, every page with it. Such an object stays at top
// level, where a reader that cannot read it loses only that object.
// An integer no 64-bit integer holds (20 digits, or 2^63) is one too: qpdf
// gives up the object stream that holds one, and with it /Root or every
// widget of the file.
constexpr std::size_t long_number_text = 4096;
constexpr int deep_nesting = 200;

bool refused_by_some_readers(const PdfValue& value, int depth = 0) {
  if (depth > deep_nesting) return true;
  // The lexer keeps an integer too large for 64 bits as a real with its
  // text, which has no point.
  if (auto t = value.real_text()) return t->size() > long_number_text || t->find('.') == std::string::npos;
  if (auto a = value.as_array()) {
    for (const auto& v : *a)
      if (refused_by_some_readers(v, depth + 1)) return true;
  } else if (auto d = value.as_dict()) {
    for (const auto& [key, v] : d->entries())
      if (refused_by_some_readers(v, depth + 1)) return true;
  }
  return false;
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

Result<void> write_document_from(const ObjectStore& store, const StreamDataSource* source, Output& out) {
  const bool encrypted = store.trailer.has("Encrypt");
  const bool stream_form = store.xref_form == XrefForm::stream;
  const bool compact = stream_form && !encrypted;

  // Room for the whole file (or a piece), reserved once and generously: room
  // never written costs no page, while growing the buffer copied all
  // written so far into fresh pages (a fifth of the page faults of a merge).
  std::size_t estimate = 4096;
  for (const auto& [ref, value] : store.objects) {
    estimate += 512;
    if (const PdfStream* s = value.as_stream()) {
      const auto elsewhere = source ? source->length_elsewhere(ref, *s) : std::nullopt;
      const std::size_t size = static_cast<std::size_t>(elsewhere ? *elsewhere : s->data_size());
      if (!out.sink || elsewhere || size < Output::direct) estimate += size;
    }
  }
  out.buf.reserve(out.sink ? std::min(estimate, 2 * Output::piece) : estimate);
  append(out.buf, "%PDF-");
  append(out.buf, store.version.empty() ? "1.7" : store.version);
  out.buf.push_back('\n');
  if (store.header_comment.empty()) {
    static constexpr std::uint8_t comment[] = {'%', 0xE2, 0xE3, 0xCF, 0xD3};
    out.buf.insert(out.buf.end(), std::begin(comment), std::end(comment));
  } else {
    append(out.buf, store.header_comment);
  }
  out.buf.push_back('\n');

  // Slots by object number; object 0 heads the free list.
  // Numbers for the object streams and the cross-reference stream.
  if (store.max_object_number() >= 0x7FFFFFFFu) return pdf_fail("object numbers too large");
  std::uint32_t next_num = store.max_object_number() + 1;
  std::map<std::uint32_t, Slot> slots;

  std::optional<ObjectRef> encrypt_ref;
  if (auto e = store.trailer.get("Encrypt"); e && e->as_ref()) encrypt_ref = *e->as_ref();
  bool linearized = false;
  // Numbers that a reference names under a generation the store does not
  // hold (read as null, a reference to no object): a member of an object
  // stream has no generation, and poppler and MuPDF take it for such a
  // reference. `/Kids [5 65535 R 5 0 R ...]` drew page 5 twice in a
  // compressed copy; at top level the generation tells them apart.
  std::unordered_set<std::uint32_t> other_generation;
  if (compact) {
    std::vector<const PdfValue*> pending;
    for (const auto& [ref, value] : store.objects) {
      if (auto d = value.as_dict(); d && d->has("Linearized")) linearized = true;
      pending.push_back(&value);
      while (!pending.empty()) {
        const PdfValue* v = pending.back();
        pending.pop_back();
        if (const ObjectRef* r = v->as_ref()) {
          if (!store.find(*r)) other_generation.insert(r->num);
        } else if (const PdfArray* a = v->as_array()) {
          for (const PdfValue& item : *a) pending.push_back(&item);
        } else if (const PdfDict* d = v->dict_or_stream_dict()) {
          for (const auto& [key, item] : d->entries()) pending.push_back(&item);
        }
      }
    }
  }

  std::vector<std::pair<ObjectRef, const PdfValue*>> packed;
  for (const auto& [ref, value] : store.objects) {
    bool top_level = true;
    if (compact) {
      auto d = value.as_dict();
      top_level = value.as_stream() || ref.gen != 0 || (encrypt_ref && *encrypt_ref == ref) ||
                  (d && (d->name_is("Type", "ObjStm") || d->name_is("Type", "XRef"))) ||
                  (linearized && d && d->name_is("Type", "Catalog")) || other_generation.contains(ref.num) ||
                  refused_by_some_readers(value);
    }
    if (!top_level) {
      packed.emplace_back(ref, &value);
      continue;
    }
    slots[ref.num] = {1, out.pos(), ref.gen};
    VL_TRY(write_top_level(ref, value, out, source));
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
    Bytes packed_data;
    if (out.deflate_structure) {
      dict.set("Filter", PdfValue::name("FlateDecode"));
      packed_data = VL_TRY(flate_compress(header, structure_level));
    } else {
      packed_data = std::move(header);
    }
    slots[stream_num] = {1, out.pos(), 0};
    VL_TRY(write_top_level({stream_num, 0}, PdfValue(make_stream(std::move(dict), std::move(packed_data))), out));
  }

  PdfDict trailer;
  for (const auto& [key, value] : store.trailer)
    if (!is_section_key(key)) trailer.set(key, value);

  const std::uint64_t section = out.pos();
  // Runs of consecutive numbers; object 0 opens the first. Numbers nobody
  // uses are left out, so a file with a huge object number stays small.
  auto runs = [&slots]() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // first, count
    for (const auto& [num, slot] : slots) {
      if (!out.empty() && out.back().first + out.back().second == num) ++out.back().second;
      else out.emplace_back(num, 1);
    }
    return out;
  };
  slots[0] = {0, 0, 0xFFFF};
  if (stream_form) {
    const std::uint32_t xref_num = next_num++;
    slots[xref_num] = {1, section, 0};
    for (const auto& [num, slot] : slots)
      if (slot.type == 1 && slot.field2 > 0xFFFFFFFFull)
        return pdf_fail("file too large for a cross-reference stream (4 GiB or more)");
    // Rows of 1 + 4 + 2 bytes. Deflated, each row follows the PNG Up filter's
    // type byte as its difference from the row before: the offsets of
    // neighbouring rows share their high bytes, which then deflate to almost
    // nothing.
    constexpr std::size_t row = 7;
    Bytes rows;
    rows.reserve(slots.size() * row);
    PdfArray index;
    for (auto [first, count] : runs()) {
      index.push_back(PdfValue::integer(first));
      index.push_back(PdfValue::integer(count));
    }
    for (const auto& [num, slot] : slots) {
      rows.push_back(slot.type);
      put_be(rows, slot.field2, 4);
      put_be(rows, slot.field3, 2);
    }
    Bytes data;
    if (out.deflate_structure) {
      Bytes filtered;
      filtered.reserve(slots.size() * (row + 1));
      for (std::size_t at = 0; at < rows.size(); at += row) {
        filtered.push_back(2);  // Up
        for (std::size_t k = 0; k < row; ++k)
          filtered.push_back(static_cast<std::uint8_t>(rows[at + k] - (at >= row ? rows[at - row + k] : 0)));
      }
      data = VL_TRY(flate_compress(filtered, structure_level));
    } else {
      data = std::move(rows);
    }
    PdfDict dict;
    dict.set("Type", PdfValue::name("XRef"));
    dict.set("Size", PdfValue::integer(std::int64_t{xref_num} + 1));
    dict.set("W", PdfValue(PdfArray{PdfValue::integer(1), PdfValue::integer(4), PdfValue::integer(2)}));
    dict.set("Index", PdfValue(std::move(index)));
    if (out.deflate_structure) {
      dict.set("Filter", PdfValue::name("FlateDecode"));
      PdfDict parms;
      parms.set("Predictor", PdfValue::integer(12));
      parms.set("Columns", PdfValue::integer(static_cast<std::int64_t>(row)));
      dict.set("DecodeParms", PdfValue(std::move(parms)));
    }
    for (auto& [key, value] : trailer) dict.set(key, value);
    VL_TRY(write_top_level({xref_num, 0}, PdfValue(make_stream(std::move(dict), std::move(data))), out));
  } else {
    for (const auto& [num, slot] : slots)
      if (slot.field2 > 9999999999ull) return pdf_fail("file too large for a cross-reference table");
    append(out.buf, "xref\n");
    auto it = slots.begin();
    for (auto [first, count] : runs()) {
      append_int(out.buf, first);
      out.buf.push_back(' ');
      append_int(out.buf, count);
      out.buf.push_back('\n');
      for (std::uint32_t k = 0; k < count; ++k, ++it) {
        if (it->first == 0) {
          append(out.buf, "0000000000 65535 f \n");
          continue;
        }
        append_padded(out.buf, it->second.field2, 10);
        out.buf.push_back(' ');
        append_padded(out.buf, it->second.field3, 5);
        append(out.buf, " n \n");
      }
    }
    trailer.set("Size", PdfValue::integer(std::int64_t{next_num}));
    append(out.buf, "trailer\n");
    write_object(PdfValue(std::move(trailer)), out.buf);
    out.buf.push_back('\n');
  }
  append(out.buf, "startxref\n");
  append_int(out.buf, section);
  append(out.buf, "\n%%EOF\n");
  return out.flush();
}

}  // namespace

PdfResult<Bytes> write_document(const ObjectStore& store) {
  Output out;
  VL_TRY(write_document_from(store, nullptr, out));
  return std::move(out.buf);
}

PdfResult<Bytes> write_document(const ObjectStore& store, const StreamDataSource& source) {
  Output out;
  VL_TRY(write_document_from(store, &source, out));
  return std::move(out.buf);
}

PdfResult<void> write_document_to(const ObjectStore& store, ByteSink& sink, const StreamDataSource* source,
                                  StructureStreams structure) {
  Output out;
  out.sink = &sink;
  out.deflate_structure = structure == StructureStreams::deflated;
  return write_document_from(store, source, out);
}

}  // namespace vl::pdf
