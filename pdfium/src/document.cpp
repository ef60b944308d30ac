// Opening and closing documents and the facts read from them: page count and
// sizes, metadata, version, security and permissions, signatures, forms.
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"

#include <cctype>
#include <climits>
#include <cstring>
#include <algorithm>
#include <new>
#include <unordered_set>

using namespace vlpdf;

namespace {

// The reader's stream: MuPDF pulls 64 KiB blocks through m_GetBlock and is
// handed each block 4 KiB at a time, so that it comes back here often. A
// page's content inflates a few hundredfold (a 200 MB string or inline
// image from under 1 MB of file), and MuPDF reads an operation's string or
// image data whole before it looks at a stop again: a cancel waited for 15 MB
// of content per block, 2-5 s under load. Work that was stopped reads
// nothing more; MuPDF takes the refused read for the end of the data. What
// it makes of that data is never kept: the stop also refuses the thread's
// allocations (PauseWatch), so nothing read short can be stored.
constexpr size_t kSlice = 4096;

// Hands out the slice of the block that starts at `pos`, which the block holds.
int hand_out(fz_stream* stm, FileSource* src, int64_t pos) {
  const size_t at = static_cast<size_t>(pos - src->buf_start);
  const size_t n = std::min(kSlice, src->buf_len - at);
  stm->rp = src->buf + at;
  stm->wp = stm->rp + n;
  stm->pos = pos + static_cast<int64_t>(n);
  return *stm->rp++;
}

bool block_holds(const FileSource* src, int64_t pos) {
  return src->buf_start >= 0 && pos >= src->buf_start && pos < src->buf_start + static_cast<int64_t>(src->buf_len);
}

int source_next(fz_context* c, fz_stream* stm, size_t) {
  auto* src = static_cast<FileSource*>(stm->state);
  // Not the file's failure: counted nowhere.
  if (work_stopped()) fz_throw(c, FZ_ERROR_ABORT, "work stopped");
  int64_t len = static_cast<int64_t>(src->access.m_FileLen);
  if (stm->pos >= len) return EOF;
  if (block_holds(src, stm->pos)) return hand_out(stm, src, stm->pos);
  unsigned long n = static_cast<unsigned long>(
      std::min<int64_t>(static_cast<int64_t>(sizeof src->buf), len - stm->pos));
  // A read that fails may have written part of the buffer: the block it
  // held is gone either way.
  src->buf_start = -1;
  if (!src->access.m_GetBlock ||
      !src->access.m_GetBlock(src->access.m_Param, static_cast<unsigned long>(stm->pos),
                              src->buf, n)) {
    src->read_failed = true;
    ++src->read_failures;
    fz_throw(c, FZ_ERROR_GENERIC, "file read failed");
  }
  src->buf_start = stm->pos;
  src->buf_len = n;
  return hand_out(stm, src, stm->pos);
}

void source_seek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(stm->state);
  int64_t len = static_cast<int64_t>(src->access.m_FileLen);
  int64_t pos = offset;
  if (whence == SEEK_CUR) pos = stm->pos - (stm->wp - stm->rp) + offset;
  if (whence == SEEK_END) pos = len + offset;
  if (pos < 0) pos = 0;
  // Past the end only for SEEK_SET: a document shown through the model
  // seeks to an entry's offset, which is its object number, and reads the
  // position back (model.cpp); reading there finds the end.
  if (pos > len && whence != SEEK_SET) pos = len;
  // Inside the block already read, the next read takes it from there:
  // objects near each other cost one read.
  stm->pos = pos;
  stm->rp = stm->wp = src->buf;
}

void source_drop(fz_context*, void* state) { delete static_cast<FileSource*>(state); }

// How a failed open that concerns encryption reads: a handler or revision
// this library does not know is an unsupported security handler; an
// encryption dictionary that cannot be read (parts missing or of the wrong
// type, no handler named) is damage. Other readers open such files as not
// encrypted; asking the user for a password that does not exist helps no
// one. Anything else is not about encryption (0).
unsigned long encryption_failure(const char* msg) {
  if (!msg) return 0;
  char lower[256];
  size_t i = 0;
  for (; msg[i] && i + 1 < sizeof lower; ++i)
    lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(msg[i])));
  lower[i] = 0;
  if (!strstr(lower, "crypt")) return 0;
  if (strstr(lower, "unknown") || strstr(lower, "unsupported")) return FPDF_ERR_SECURITY;
  return FPDF_ERR_FORMAT;
}

// The AES-256 handler's hash of a password (the second revision's rounds
// for R6; one SHA-256 for R5), over the password, an 8-byte salt and, for
// the owner password, the first 48 bytes of /U.
void hardened_hash(int r, const unsigned char* pw, size_t pwlen, const unsigned char* salt,
                   const unsigned char* udata, size_t ulen, unsigned char out[32]) {
  unsigned char k[64];
  fz_sha256 sha;
  fz_sha256_init(&sha);
  fz_sha256_update(&sha, pw, pwlen);
  fz_sha256_update(&sha, salt, 8);
  fz_sha256_update(&sha, udata, ulen);
  fz_sha256_final(&sha, k);
  size_t klen = 32;
  if (r == 6) {
    std::vector<unsigned char> k1, e;
    for (int round = 0;; ++round) {
      k1.clear();
      for (int i = 0; i < 64; ++i) {
        k1.insert(k1.end(), pw, pw + pwlen);
        k1.insert(k1.end(), k, k + klen);
        k1.insert(k1.end(), udata, udata + ulen);
      }
      e.resize(k1.size());
      fz_aes aes;
      unsigned char iv[16];
      memcpy(iv, k + 16, 16);
      fz_aes_setkey_enc(&aes, k, 128);
      fz_aes_crypt_cbc(&aes, FZ_AES_ENCRYPT, k1.size(), iv, k1.data(), e.data());
      int sum = 0;
      for (int i = 0; i < 16; ++i) sum += e[i];
      switch (sum % 3) {
        case 0: {
          fz_sha256 h;
          fz_sha256_init(&h);
          fz_sha256_update(&h, e.data(), e.size());
          fz_sha256_final(&h, k);
          klen = 32;
          break;
        }
        case 1: {
          fz_sha384 h;
          fz_sha384_init(&h);
          fz_sha384_update(&h, e.data(), e.size());
          fz_sha384_final(&h, k);
          klen = 48;
          break;
        }
        default: {
          fz_sha512 h;
          fz_sha512_init(&h);
          fz_sha512_update(&h, e.data(), e.size());
          fz_sha512_final(&h, k);
          klen = 64;
          break;
        }
      }
      if (round >= 63 && e.back() <= round - 31) break;
    }
  }
  memcpy(out, k, 32);
}

// An AES-256 file whose owner password is the given one: MuPDF finds the
// user password of such files but not an empty owner password (the standard
// lets either open the file), so the owner check and the file key are
// worked out here and handed to MuPDF's handler.
bool authenticate_aes256_owner(fz_context* c, pdf_document* pdf, const char* password) {
  int r = pdf_crypt_revision(c, pdf->crypt);
  if (r != 5 && r != 6) return false;
  bool ok = false;
  fz_var(ok);
  fz_try(c) {
    pdf_obj* enc = pdf_dict_get(c, pdf_trailer(c, pdf), PDF_NAME(Encrypt));
    pdf_obj* o = pdf_dict_get(c, enc, PDF_NAME(O));
    pdf_obj* u = pdf_dict_get(c, enc, PDF_NAME(U));
    pdf_obj* oe = pdf_dict_get(c, enc, PDF_NAME(OE));
    if (pdf_to_str_len(c, o) >= 48 && pdf_to_str_len(c, u) >= 48 && pdf_to_str_len(c, oe) >= 32) {
      const auto* ob = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(c, o));
      const auto* ub = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(c, u));
      const auto* oeb = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(c, oe));
      const auto* pw = reinterpret_cast<const unsigned char*>(password);
      size_t pwlen = std::min<size_t>(strlen(password), 127);
      unsigned char hash[32];
      hardened_hash(r, pw, pwlen, ob + 32, ub, 48, hash);
      if (memcmp(hash, ob, 32) == 0) {
        hardened_hash(r, pw, pwlen, ob + 40, ub, 48, hash);
        fz_aes aes;
        unsigned char iv[16] = {};
        unsigned char key[32];
        fz_aes_setkey_dec(&aes, hash, 256);
        fz_aes_crypt_cbc(&aes, FZ_AES_DECRYPT, 32, iv, oeb, key);
        memcpy(pdf_crypt_key(c, pdf->crypt), key, 32);
        ok = true;
      }
    }
  }
  fz_catch(c) { ok = false; }
  return ok;
}

}  // namespace

int vlpdf::authenticate(fz_context* c, pdf_document* pdf, const char* password) {
  int auth = pdf_authenticate_password(c, pdf, password);
  if (!auth && !*password && authenticate_aes256_owner(c, pdf, "")) auth = 4;
  return auth;
}

namespace {

// Opens a document over `stm` (consumed): as the object model reads the
// file where it can (model.hpp), else as MuPDF reads it, authenticated.
// MuPDF opens almost anything by repairing it; a file without a page tree is
// not a PDF.
FPDF_DOCUMENT open_stream(fz_context* c, fz_stream* stm, FileSource* src, FPDF_BYTESTRING password,
                          const unsigned char* memory, size_t memory_size) {
  Document* d = new (std::nothrow) Document;
  if (!d) {
    fz_drop_stream(c, stm);
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  d->source = src;
  d->memory = memory;
  d->memory_size = memory_size;
  try {
    if (password) d->password = password;
  } catch (...) {
    fz_drop_stream(c, stm);
    delete d;
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  if (open_through_model(d, stm)) {
    fz_drop_stream(c, stm);
    set_last_error(FPDF_ERR_SUCCESS);
    return reinterpret_cast<FPDF_DOCUMENT>(d);
  }
  if (src) src->read_failed = false;
  pdf_document* pdf = nullptr;
  unsigned long err = FPDF_ERR_SUCCESS;
  int auth = 0;
  fz_var(pdf);
  fz_var(err);
  fz_var(auth);
  fz_try(c) {
    fz_seek(c, stm, 0, SEEK_SET);
    pdf = pdf_open_document_with_stream(c, stm);
    // A trailer that names an encryption dictionary MuPDF could not read
    // as one: read as plain, the file's ciphertext was taken for its
    // content (blank pages, saves of ciphertext). Where the model read
    // enough of it to check a password (junk inside /CF) and refused, the
    // open answers as the model did: without the password, it asks for it,
    // as qpdf and poppler do; with it, the model's reading finds the file
    // unusable and the file is refused as damaged.
    if (!pdf->crypt && pdf_dict_get(c, pdf_trailer(c, pdf), PDF_NAME(Encrypt)))
      err = d->model_encryption_refusal == FPDF_ERR_PASSWORD ? FPDF_ERR_PASSWORD : FPDF_ERR_FORMAT;
    // Nor is a file whose /Encrypt the model read where MuPDF's repair lost
    // it (a stray token in the trailer): it opened without its password,
    // every page blank.
    else if (!pdf->crypt && d->model_encryption_refusal) err = d->model_encryption_refusal;
    // A password given for a file without encryption is not needed and
    // not checked; one given for an encrypted file must be right even when
    // the file would open without one.
    if (pdf->crypt) {
      auth = authenticate(c, pdf, password ? password : "");
      if (!auth) err = FPDF_ERR_PASSWORD;
      // The password opens it, but the model found its encryption
      // unusable past the password (a crypt filter without a method):
      // MuPDF's own reading of the same dictionary is not shown instead.
      else if (d->model_encryption_refusal == FPDF_ERR_FORMAT) err = FPDF_ERR_FORMAT;
    }
  }
  fz_catch(c) {
    // The stream (and the reader state in it) is still ours to read here.
    if (src && src->read_failed)
      err = FPDF_ERR_FILE;
    else if (d->model_encryption_refusal == FPDF_ERR_PASSWORD)
      // An encryption dictionary MuPDF cannot read (a crypt filter named
      // through a reference) that the model read and found the password
      // wrong for: answered as any wrong password is.
      err = FPDF_ERR_PASSWORD;
    else if (unsigned long e = encryption_failure(fz_caught_message(c)))
      err = e;
    else
      err = FPDF_ERR_FORMAT;
  }
  fz_drop_stream(c, stm);
  if (err) {
    pdf_drop_document(c, pdf);
    close_model_source(d);
    delete d;
    set_last_error(err);
    return nullptr;
  }
  d->pdf = pdf;
  d->owner = pdf->crypt == nullptr || (auth & 4) != 0;
  follow_own_rows_of_xref_streams(c, pdf);
  // The page count comes from the pages that exist, read once here.
  ensure_page_tree(d);
  set_last_error(FPDF_ERR_SUCCESS);
  return reinterpret_cast<FPDF_DOCUMENT>(d);
}

// A caller's buffer read as its file is: through the same reader.
int read_memory(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
  auto* src = static_cast<FileSource*>(param);
  const auto* data = static_cast<const unsigned char*>(src->memory);
  if (position > src->access.m_FileLen || size > src->access.m_FileLen - position) return 0;
  memcpy(buf, data + position, size);
  return 1;
}

FPDF_DOCUMENT open_source(FileSource* src, FPDF_BYTESTRING password, const unsigned char* memory,
                          size_t memory_size) {
  fz_context* c = ctx();
  if (!c) {
    delete src;
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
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
  return open_stream(c, stm, src, password, memory, memory_size);
}

FPDF_DOCUMENT open_memory(const void* data, size_t size, FPDF_BYTESTRING password) {
  if (!ctx()) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  if (!data || size == 0 || size > ULONG_MAX) { set_last_error(FPDF_ERR_FORMAT); return nullptr; }
  FileSource* src = new (std::nothrow) FileSource;
  if (!src) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  src->memory = data;
  src->access.m_FileLen = static_cast<unsigned long>(size);
  src->access.m_GetBlock = read_memory;
  src->access.m_Param = src;
  return open_source(src, password, static_cast<const unsigned char*>(data), size);
}

int safe_array_len(fz_context* c, pdf_obj* array) {
  int len = 0;
  fz_var(len);
  fz_try(c) { len = pdf_array_len(c, array); }
  fz_catch(c) { len = 0; }
  return len;
}

// Item i of an array when it is a dictionary, else null.
pdf_obj* safe_dict_item(fz_context* c, pdf_obj* array, int i) {
  pdf_obj* f = nullptr;
  fz_var(f);
  fz_try(c) {
    f = pdf_resolve_indirect(c, pdf_array_get(c, array, i));
    if (!pdf_is_dict(c, f)) f = nullptr;
  }
  fz_catch(c) { f = nullptr; }
  return f;
}

// A field's type (its own or the inherited one in *ft) and kids; true for a
// signature field with a value.
bool read_field(fz_context* c, pdf_obj* field, pdf_obj** ft, pdf_obj** kids) {
  bool signed_field = false;
  fz_var(signed_field);
  fz_try(c) {
    if (pdf_obj* own = pdf_dict_get(c, field, PDF_NAME(FT))) *ft = own;
    pdf_obj* k = pdf_dict_get(c, field, PDF_NAME(Kids));
    *kids = pdf_is_array(c, k) ? k : nullptr;
    signed_field = pdf_name_eq(c, *ft, PDF_NAME(Sig)) &&
                   pdf_is_dict(c, pdf_dict_get(c, field, PDF_NAME(V)));
  }
  fz_catch(c) {
    *kids = nullptr;
    signed_field = false;
  }
  return signed_field;
}

// Signature fields with a value, in the field tree under /AcroForm /Fields.
// Every field is visited once: fields that list the same kids again at each
// level made a walk guarded only against loops exponential (28 levels took
// 76 s to open).
int count_signatures(fz_context* c, pdf_obj* fields) {
  struct Item {
    pdf_obj* field;
    pdf_obj* inherited_ft;
  };
  std::vector<Item> todo;
  std::unordered_set<pdf_obj*> seen;
  int n = 0;
  auto push_all = [&](pdf_obj* array, pdf_obj* ft) {
    for (int i = safe_array_len(c, array); i-- > 0;)
      if (pdf_obj* f = safe_dict_item(c, array, i)) todo.push_back(Item{f, ft});
  };
  try {
    push_all(fields, nullptr);
    while (!todo.empty()) {
      Item it = todo.back();
      todo.pop_back();
      if (!seen.insert(it.field).second) continue;
      pdf_obj* ft = it.inherited_ft;
      pdf_obj* kids = nullptr;
      bool signed_field = read_field(c, it.field, &ft, &kids);
      if (signed_field)
        ++n;
      else if (kids)
        push_all(kids, ft);
    }
  } catch (...) {
    // Out of memory: the signatures counted so far.
  }
  return n;
}

}  // namespace

FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess, FPDF_BYTESTRING password) {
  if (!ctx()) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  if (!pFileAccess || !pFileAccess->m_GetBlock) { set_last_error(FPDF_ERR_FILE); return nullptr; }
  if (pFileAccess->m_FileLen == 0) { set_last_error(FPDF_ERR_FORMAT); return nullptr; }
  FileSource* src = new (std::nothrow) FileSource;
  if (!src) { set_last_error(FPDF_ERR_UNKNOWN); return nullptr; }
  src->access = *pFileAccess;
  return open_source(src, password, nullptr, 0);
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
  if (!new_empty_model(d)) {
    pdf_drop_document(c, d->pdf);
    delete d;
    return nullptr;
  }
  return reinterpret_cast<FPDF_DOCUMENT>(d);
}

void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return;
  fz_context* c = ctx();
  // Imports queued from this document are grafted while it is open; its own
  // queued changes are shown nowhere any more.
  make_changes_waiting_on(d);
  drop_queued_changes(d);
  forget_page_tree(d);
  // The store the document was shown from goes before the file is let go
  // (MuPDF's document, whose stream reads the file, goes last): while the
  // store held the file, closing took it for still used and copied the whole
  // file first (6 MB read, copied and faulted in for nothing on the
  // 20,000-page file, 7% of opening it and drawing page 1).
  forget_shown(d);
  d->shown.reset();
  close_model_source(d);
  pdf_drop_document(c, d->pdf);
  delete d;
}

int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return 0;
  // With changes queued, the model's list is the one MuPDF's will be.
  if (!d->queued.empty() && d->model) return static_cast<int>(std::min<size_t>(d->model->plan.size(), 0x7FFFFFFF));
  fz_context* c = ctx();
  return c ? page_count(d) : 0;
}

FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int page_index, FS_SIZEF* size) {
  Document* d = doc_of(document);
  if (!d || !size || page_index < 0) return 0;
  fz_context* c = ctx();
  FPDF_BOOL ok = 0;
  fz_var(ok);
  fz_try(c) {
    if (page_index < page_count(d)) {
      PageGeometry g = geometry_of_boxes(page_boxes_at(c, d, page_index));
      size->width = g.width;
      size->height = g.height;
      ok = 1;
    }
  }
  fz_catch(c) { ok = 0; }
  return ok;
}

namespace {

// "1.7" -> 17; 0 when the text is not a version.
int version_number(const char* s, size_t len) {
  if (len < 3 || !isdigit(static_cast<unsigned char>(s[0])) || s[1] != '.' ||
      !isdigit(static_cast<unsigned char>(s[2])))
    return 0;
  return (s[0] - '0') * 10 + (s[2] - '0');
}

// The header's version, looked for in the first 1024 bytes as readers do:
// files often carry a few bytes (a mail header, a BOM) before it.
int header_version(fz_context* c, pdf_document* doc) {
  char head[1024];
  size_t n = 0;
  fz_var(n);
  fz_try(c) {
    fz_seek(c, doc->file, 0, SEEK_SET);
    n = fz_read(c, doc->file, reinterpret_cast<unsigned char*>(head), sizeof head);
  }
  fz_catch(c) { n = 0; }
  for (size_t i = 0; i + 8 <= n; ++i)
    if (memcmp(head + i, "%PDF-", 5) == 0) return version_number(head + i + 5, n - i - 5);
  return 0;
}

}  // namespace

// The later of the header's version and the catalogue's /Version, which a
// later update may raise but never lower.
FPDF_BOOL FPDF_GetFileVersion(FPDF_DOCUMENT doc, int* fileVersion) {
  Document* d = doc_of(doc);
  if (!d || !fileVersion) return 0;
  fz_context* c = ctx();
  int v = d->pdf->file ? header_version(c, d->pdf) : 0;
  if (v == 0) v = d->pdf->version;
  fz_try(c) {
    pdf_obj* name = pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/Version");
    if (pdf_is_name(c, name)) {
      const char* text = pdf_to_name(c, name);
      v = std::max(v, version_number(text, strlen(text)));
    }
  }
  fz_catch(c) {}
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

namespace {

// The /P of the file's security handler, all bits for a file without one.
unsigned long user_permissions(Document* d) {
  if (d->pdf->crypt) return static_cast<uint32_t>(pdf_crypt_permissions(ctx(), d->pdf->crypt));
  if (d->crypt_revision >= 0) return static_cast<uint32_t>(d->crypt_permissions);
  return 0xFFFFFFFFul;
}

}  // namespace

int FPDF_GetSecurityHandlerRevision(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return -1;
  if (!d->pdf->crypt) return d->crypt_revision;
  return pdf_crypt_revision(ctx(), d->pdf->crypt);
}

unsigned long FPDF_GetDocPermissions(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return 0;
  if (d->owner) return 0xFFFFFFFFul;
  return user_permissions(d);
}

unsigned long FPDF_GetDocUserPermissions(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return 0;
  return user_permissions(d);
}

int FPDF_GetSignatureCount(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  if (!d) return -1;
  fz_context* c = ctx();
  pdf_obj* fields = nullptr;
  fz_try(c) { fields = pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/AcroForm/Fields"); }
  fz_catch(c) { return 0; }
  return count_signatures(c, fields);
}

FPDF_BOOL FPDF_IsShownAsRead(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  return d && d->shown && !d->pages_read_otherwise;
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
