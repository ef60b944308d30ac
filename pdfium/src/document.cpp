// Opening and closing documents and the facts read from them: page count and
// sizes, metadata, version, security and permissions, signatures, forms.
#include "pdfium/src/internal.hpp"

#include <cctype>
#include <cstring>
#include <new>

using namespace vlpdf;

namespace {

// The reader's stream: MuPDF pulls 64 KiB blocks through m_GetBlock.
int source_next(fz_context* c, fz_stream* stm, size_t) {
  auto* src = static_cast<FileSource*>(stm->state);
  int64_t len = static_cast<int64_t>(src->access.m_FileLen);
  if (stm->pos >= len) return EOF;
  unsigned long n = static_cast<unsigned long>(
      std::min<int64_t>(static_cast<int64_t>(sizeof src->buf), len - stm->pos));
  if (!src->access.m_GetBlock ||
      !src->access.m_GetBlock(src->access.m_Param, static_cast<unsigned long>(stm->pos),
                              src->buf, n)) {
    src->read_failed = true;
    fz_throw(c, FZ_ERROR_GENERIC, "file read failed");
  }
  stm->rp = src->buf;
  stm->wp = src->buf + n;
  stm->pos += n;
  return *stm->rp++;
}

void source_seek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(stm->state);
  int64_t len = static_cast<int64_t>(src->access.m_FileLen);
  int64_t pos = offset;
  if (whence == SEEK_CUR) pos = stm->pos - (stm->wp - stm->rp) + offset;
  if (whence == SEEK_END) pos = len + offset;
  if (pos < 0) pos = 0;
  if (pos > len) pos = len;
  stm->pos = pos;
  stm->rp = stm->wp = src->buf;
}

void source_drop(fz_context*, void* state) { delete static_cast<FileSource*>(state); }

bool mentions_encryption(const char* msg) {
  if (!msg) return false;
  char lower[256];
  size_t i = 0;
  for (; msg[i] && i + 1 < sizeof lower; ++i)
    lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(msg[i])));
  lower[i] = 0;
  return strstr(lower, "crypt") != nullptr;
}

// Opens a document over `stm` (consumed) and authenticates it. MuPDF opens
// almost anything by repairing it; a file without a page tree is not a PDF.
FPDF_DOCUMENT open_stream(fz_context* c, fz_stream* stm, FileSource* src,
                          FPDF_BYTESTRING password) {
  pdf_document* pdf = nullptr;
  unsigned long err = FPDF_ERR_SUCCESS;
  int auth = 0;
  fz_var(pdf);
  fz_var(err);
  fz_var(auth);
  fz_try(c) {
    pdf = pdf_open_document_with_stream(c, stm);
    // A password given for a file without encryption is not needed and
    // not checked; one given for an encrypted file must be right even when
    // the file would open without one.
    if (pdf->crypt) {
      auth = pdf_authenticate_password(c, pdf, password ? password : "");
      if (!auth) err = FPDF_ERR_PASSWORD;
    }
    if (!err && pdf_count_pages(c, pdf) < 0) err = FPDF_ERR_FORMAT;
  }
  fz_catch(c) {
    // The stream (and the reader state in it) is still ours to read here.
    if (src && src->read_failed)
      err = FPDF_ERR_FILE;
    else if (mentions_encryption(fz_caught_message(c)))
      err = FPDF_ERR_SECURITY;
    else
      err = FPDF_ERR_FORMAT;
  }
  fz_drop_stream(c, stm);
  if (err) {
    pdf_drop_document(c, pdf);
    set_last_error(err);
    return nullptr;
  }
  Document* d = new (std::nothrow) Document;
  if (!d) {
    pdf_drop_document(c, pdf);
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  d->pdf = pdf;
  d->source = src;
  d->owner = pdf->crypt == nullptr || (auth & 4) != 0;
  set_last_error(FPDF_ERR_SUCCESS);
  return reinterpret_cast<FPDF_DOCUMENT>(d);
}

FPDF_DOCUMENT open_memory(const void* data, size_t size, FPDF_BYTESTRING password) {
  fz_context* c = ctx();
  if (!c) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  if (!data || size == 0) { set_last_error(FPDF_ERR_FORMAT); return nullptr; }
  fz_stream* stm = nullptr;
  fz_try(c) { stm = fz_open_memory(c, static_cast<const unsigned char*>(data), size); }
  fz_catch(c) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  return open_stream(c, stm, nullptr, password);
}

int count_signatures(fz_context* c, pdf_obj* fields, int depth, pdf_obj* inherited_ft) {
  int n = 0;
  fz_var(n);
  int len = pdf_array_len(c, fields);
  for (int i = 0; i < len && depth < 32; ++i) {
    pdf_obj* f = pdf_array_get(c, fields, i);
    if (!pdf_is_dict(c, f) || pdf_mark_obj(c, f)) continue;
    fz_try(c) {
      pdf_obj* ft = pdf_dict_get(c, f, PDF_NAME(FT));
      if (!ft) ft = inherited_ft;
      pdf_obj* kids = pdf_dict_get(c, f, PDF_NAME(Kids));
      if (pdf_name_eq(c, ft, PDF_NAME(Sig)) && pdf_is_dict(c, pdf_dict_get(c, f, PDF_NAME(V))))
        ++n;
      else if (pdf_is_array(c, kids))
        n += count_signatures(c, kids, depth + 1, ft);
    }
    fz_always(c) { pdf_unmark_obj(c, f); }
    fz_catch(c) {}
  }
  return n;
}

}  // namespace

namespace vlpdf {

namespace {

constexpr int kMaxTreeDepth = 64;

void walk_tree(fz_context* c, Document* d, pdf_obj* node, int depth) {
  if (depth > kMaxTreeDepth) fz_throw(c, FZ_ERROR_GENERIC, "page tree too deep");
  if (pdf_mark_obj(c, node)) fz_throw(c, FZ_ERROR_GENERIC, "page tree loops");
  fz_try(c) {
    pdf_obj* kids = pdf_dict_get(c, node, PDF_NAME(Kids));
    int n = pdf_array_len(c, kids);
    for (int i = 0; i < n; ++i) {
      pdf_obj* kid = pdf_resolve_indirect(c, pdf_array_get(c, kids, i));
      if (!pdf_is_dict(c, kid)) continue;
      if (pdf_is_array(c, pdf_dict_get(c, kid, PDF_NAME(Kids))) &&
          !pdf_name_eq(c, pdf_dict_get(c, kid, PDF_NAME(Type)), PDF_NAME(Page))) {
        walk_tree(c, d, kid, depth + 1);
        continue;
      }
      try {
        d->page_index.emplace(kid, static_cast<int>(d->page_objs.size()));
        d->page_objs.push_back(kid);
      } catch (...) {
        fz_throw(c, FZ_ERROR_MEMORY, "out of memory");
      }
      pdf_keep_obj(c, kid);
    }
  }
  fz_always(c) { pdf_unmark_obj(c, node); }
  fz_catch(c) { fz_rethrow(c); }
}

}  // namespace

bool ensure_page_tree(Document* d) {
  if (d->tree_loaded) return true;
  if (d->tree_failed) return false;
  fz_context* c = ctx();
  fz_try(c) {
    pdf_obj* root = pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/Pages");
    walk_tree(c, d, root, 0);
    // A tree whose pages disagree with its own count is read page by page.
    if (static_cast<int>(d->page_objs.size()) != pdf_count_pages(c, d->pdf))
      fz_throw(c, FZ_ERROR_GENERIC, "page count mismatch");
    d->tree_loaded = true;
  }
  fz_catch(c) {
    forget_page_tree(d);
    d->tree_failed = true;
  }
  return d->tree_loaded;
}

void forget_page_tree(Document* d) {
  fz_context* c = ctx();
  for (pdf_obj* o : d->page_objs) pdf_drop_obj(c, o);
  d->page_objs.clear();
  d->page_index.clear();
  d->tree_loaded = false;
  d->tree_failed = false;
}

pdf_obj* page_obj_at(fz_context* c, Document* d, int index, bool use_cache) {
  if (use_cache ? ensure_page_tree(d) : d->tree_loaded) {
    if (index < 0 || static_cast<size_t>(index) >= d->page_objs.size())
      fz_throw(c, FZ_ERROR_GENERIC, "no page %d", index);
    return d->page_objs[index];
  }
  return pdf_resolve_indirect(c, pdf_lookup_page_obj(c, d->pdf, index));
}

int index_of_page(fz_context* c, Document* d, pdf_obj* page) {
  page = pdf_resolve_indirect(c, page);
  if (ensure_page_tree(d)) {
    auto it = d->page_index.find(page);
    return it == d->page_index.end() ? -1 : it->second;
  }
  return pdf_lookup_page_number(c, d->pdf, page);
}

}  // namespace vlpdf

FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess, FPDF_BYTESTRING password) {
  fz_context* c = ctx();
  if (!c) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  if (!pFileAccess || !pFileAccess->m_GetBlock) { set_last_error(FPDF_ERR_FILE); return nullptr; }
  if (pFileAccess->m_FileLen == 0) { set_last_error(FPDF_ERR_FORMAT); return nullptr; }
  FileSource* src = new (std::nothrow) FileSource;
  if (!src) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  src->access = *pFileAccess;
  fz_stream* stm = nullptr;
  fz_try(c) {
    stm = fz_new_stream(c, src, source_next, source_drop);
    stm->seek = source_seek;
  }
  fz_catch(c) {
    delete src;
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  return open_stream(c, stm, src, password);
}

FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password) {
  if (size < 0) { set_last_error(FPDF_ERR_FORMAT); return nullptr; }
  return open_memory(data_buf, static_cast<size_t>(size), password);
}

FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, FPDF_BYTESTRING password) {
  return open_memory(data_buf, size, password);
}

FPDF_DOCUMENT FPDF_CreateNewDocument(void) {
  fz_context* c = ctx();
  if (!c) return nullptr;
  Document* d = new (std::nothrow) Document;
  if (!d) return nullptr;
  fz_try(c) { d->pdf = pdf_create_document(c); }
  fz_catch(c) {
    delete d;
    return nullptr;
  }
  d->owner = true;
  return reinterpret_cast<FPDF_DOCUMENT>(d);
}

void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return;
  fz_context* c = ctx();
  forget_page_tree(d);
  pdf_drop_document(c, d->pdf);
  delete d;
}

int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return 0;
  fz_context* c = ctx();
  int n = 0;
  fz_try(c) { n = pdf_count_pages(c, d->pdf); }
  fz_catch(c) { n = 0; }
  return n;
}

FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int page_index, FS_SIZEF* size) {
  Document* d = doc_of(document);
  if (!d || !size || page_index < 0) return 0;
  fz_context* c = ctx();
  FPDF_BOOL ok = 0;
  fz_try(c) {
    if (page_index < pdf_count_pages(c, d->pdf)) {
      pdf_obj* obj = page_obj_at(c, d, page_index, true);
      if (pdf_is_dict(c, obj)) {
        PageGeometry g = page_geometry(c, obj);
        size->width = g.width;
        size->height = g.height;
        ok = 1;
      }
    }
  }
  fz_catch(c) { ok = 0; }
  return ok;
}

FPDF_BOOL FPDF_GetFileVersion(FPDF_DOCUMENT doc, int* fileVersion) {
  Document* d = doc_of(doc);
  if (!d || !fileVersion) return 0;
  int v = pdf_version(ctx(), d->pdf);
  if (v <= 0) return 0;
  *fileVersion = v;
  return 1;
}

unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag, void* buffer,
                               unsigned long buflen) {
  Document* d = doc_of(document);
  if (!d || !tag) return 0;
  fz_context* c = ctx();
  const char* text = "";
  fz_var(text);
  fz_try(c) {
    pdf_obj* info = pdf_dict_get(c, pdf_trailer(c, d->pdf), PDF_NAME(Info));
    pdf_obj* value = pdf_dict_gets(c, info, tag);
    if (pdf_is_string(c, value)) text = pdf_to_text_string(c, value);
  }
  fz_catch(c) { text = ""; }
  try {
    return put_utf16(text, buffer, buflen);
  } catch (...) {
    return 0;
  }
}

int FPDF_GetSecurityHandlerRevision(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d || !d->pdf->crypt) return -1;
  return pdf_crypt_revision(ctx(), d->pdf->crypt);
}

unsigned long FPDF_GetDocPermissions(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return 0;
  if (!d->pdf->crypt || d->owner) return 0xFFFFFFFFul;
  return static_cast<uint32_t>(pdf_crypt_permissions(ctx(), d->pdf->crypt));
}

unsigned long FPDF_GetDocUserPermissions(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return 0;
  if (!d->pdf->crypt) return 0xFFFFFFFFul;
  return static_cast<uint32_t>(pdf_crypt_permissions(ctx(), d->pdf->crypt));
}

int FPDF_GetSignatureCount(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return -1;
  fz_context* c = ctx();
  int n = 0;
  fz_try(c) {
    pdf_obj* fields = pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/AcroForm/Fields");
    n = count_signatures(c, fields, 0, nullptr);
  }
  fz_catch(c) { n = 0; }
  return n;
}

int FPDF_GetFormType(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return FORMTYPE_NONE;
  fz_context* c = ctx();
  int type = FORMTYPE_NONE;
  fz_try(c) {
    pdf_obj* form = pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/AcroForm");
    if (pdf_dict_get(c, form, PDF_NAME(XFA)))
      type = pdf_to_bool(c, pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/NeedsRendering"))
                 ? FORMTYPE_XFA_FULL
                 : FORMTYPE_XFA_FOREGROUND;
    else if (pdf_array_len(c, pdf_dict_get(c, form, PDF_NAME(Fields))) > 0)
      type = FORMTYPE_ACRO_FORM;
  }
  fz_catch(c) { type = FORMTYPE_NONE; }
  return type;
}

FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO*) {
  Document* d = doc_of(document);
  if (!d) return nullptr;
  FormHandle* h = new (std::nothrow) FormHandle;
  if (!h) return nullptr;
  h->doc = d;
  d->has_form_env = true;
  return reinterpret_cast<FPDF_FORMHANDLE>(h);
}

void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle) {
  auto* h = reinterpret_cast<FormHandle*>(hHandle);
  if (!h) return;
  h->doc->has_form_env = false;
  delete h;
}
