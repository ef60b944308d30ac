// A cross-reference stream whose own object number its rows give to a member
// of an object stream. MuPDF keeps the number for the cross-reference stream
// it read and ignores the row, so a page-tree node stored under that number
// in the object stream was read as the stream: two of 30 pages went missing
// where other readers, following the row, find every page.
#include "pdfium/src/internal.hpp"

#include <cstdint>

using namespace vlpdf;

namespace {

uint64_t field(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}

// Where the rows of the cross-reference stream `num` put object `num`
// itself: the object stream and index when it is a member of one.
bool own_row_in_object_stream(fz_context* c, pdf_document* doc, int num, pdf_obj* dict, int* stm, int* index) {
  pdf_obj* w = pdf_dict_get(c, dict, PDF_NAME(W));
  if (pdf_array_len(c, w) != 3) return false;
  int widths[3];
  for (int k = 0; k < 3; ++k) {
    widths[k] = pdf_array_get_int(c, w, k);
    if (widths[k] < 0 || widths[k] > 8) return false;
  }
  const size_t row = static_cast<size_t>(widths[0] + widths[1] + widths[2]);
  if (row == 0) return false;
  // The row's place: the subsections of /Index, or one from 0 to /Size.
  pdf_obj* index_array = pdf_dict_get(c, dict, PDF_NAME(Index));
  const int pairs = pdf_is_array(c, index_array) ? pdf_array_len(c, index_array) / 2 : 1;
  uint64_t before = 0;
  bool found = false;
  for (int k = 0; k < pairs && !found; ++k) {
    const int64_t first = pdf_is_array(c, index_array) ? pdf_array_get_int(c, index_array, 2 * k) : 0;
    const int64_t count = pdf_is_array(c, index_array) ? pdf_array_get_int(c, index_array, 2 * k + 1)
                                                       : pdf_dict_get_int(c, dict, PDF_NAME(Size));
    if (first < 0 || count < 0) return false;
    if (num >= first && num < first + count) {
      before += static_cast<uint64_t>(num - first);
      found = true;
    } else {
      before += static_cast<uint64_t>(count);
    }
  }
  if (!found) return false;
  fz_buffer* buf = pdf_load_stream_number(c, doc, num);
  unsigned char* data = nullptr;
  const size_t len = fz_buffer_storage(c, buf, &data);
  bool member = false;
  if (before < len / row) {
    const unsigned char* p = data + before * row;
    const uint64_t type = widths[0] ? field(p, widths[0]) : 1;
    const uint64_t f2 = field(p + widths[0], widths[1]);
    const uint64_t f3 = field(p + widths[0] + widths[1], widths[2]);
    if (type == 2 && f2 > 0 && f2 < static_cast<uint64_t>(pdf_xref_len(c, doc)) && f2 != static_cast<uint64_t>(num) &&
        f3 <= 0xFFFF) {
      *stm = static_cast<int>(f2);
      *index = static_cast<int>(f3);
      member = true;
    }
  }
  fz_drop_buffer(c, buf);
  return member;
}

}  // namespace

// Object numbers that name a cross-reference stream and, by that stream's
// own rows, a member of an object stream are the member's, as other readers
// take them.
void vlpdf::follow_own_rows_of_xref_streams(fz_context* c, pdf_document* doc) {
  if (!doc->has_xref_streams) return;
  const int len = pdf_xref_len(c, doc);
  for (int num = 1; num < len; ++num) {
    fz_try(c) {
      pdf_xref_entry* entry = pdf_get_xref_entry_no_null(c, doc, num);
      pdf_obj* obj = entry->type == 'n' ? entry->obj : nullptr;
      int stm = 0, index = 0;
      if (obj && entry->stm_ofs > 0 && pdf_name_eq(c, pdf_dict_get(c, obj, PDF_NAME(Type)), PDF_NAME(XRef)) &&
          own_row_in_object_stream(c, doc, num, obj, &stm, &index)) {
        pdf_xref_entry* holder = pdf_get_xref_entry_no_null(c, doc, stm);
        if (holder->type == 'n') {
          entry->type = 'o';
          entry->ofs = stm;
          entry->gen = static_cast<unsigned short>(index);
          entry->stm_ofs = 0;
          entry->obj = nullptr;
          pdf_drop_obj(c, obj);
        }
      }
    }
    fz_catch(c) {}
  }
}
