// The process-wide MuPDF context and the last-error slot.
#include "pdfium/src/internal.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vlpdf {
namespace {

// MuPDF shares its caches between threads through these locks; each thread
// works through its own clone of the base context.
std::mutex g_locks[FZ_LOCK_MAX];
void lock(void*, int n) { g_locks[n].lock(); }
void unlock(void*, int n) { g_locks[n].unlock(); }
fz_locks_context g_lock_context = {nullptr, lock, unlock};

fz_context* g_base = nullptr;
thread_local unsigned long g_last_error = FPDF_ERR_SUCCESS;

// MuPDF writes warnings about damaged files to stderr; a viewer opening
// outside files would flood its log, so they stay silent unless asked for.
void quiet(void*, const char*) {}

bool make_context() {
  g_base = fz_new_context(nullptr, &g_lock_context, FZ_STORE_DEFAULT);
  if (!g_base) return false;
  if (!getenv("VL_PDFIUM_VERBOSE")) {
    fz_set_warning_callback(g_base, quiet, nullptr);
    fz_set_error_callback(g_base, quiet, nullptr);
  }
  return true;
}

struct ThreadContext {
  fz_context* ctx = nullptr;
  ~ThreadContext() {
    if (ctx && ctx != g_base) fz_drop_context(ctx);
  }
};
thread_local ThreadContext g_thread;

}  // namespace

// Documents and pages may be handed from one thread to another, but no two
// threads may use the same document at once.
fz_context* ctx() {
  if (g_thread.ctx) return g_thread.ctx;
  static const bool made = make_context();  // once, whichever thread comes first
  if (!made) return nullptr;
  g_thread.ctx = fz_clone_context(g_base);
  if (g_thread.ctx) {
    // Clones start with the default callbacks.
    if (!getenv("VL_PDFIUM_VERBOSE")) {
      fz_set_warning_callback(g_thread.ctx, quiet, nullptr);
      fz_set_error_callback(g_thread.ctx, quiet, nullptr);
    }
  }
  return g_thread.ctx;
}

void set_last_error(unsigned long code) { g_last_error = code; }

unsigned long put_utf16(const char* utf8, void* buffer, unsigned long buflen) {
  std::vector<unsigned short> units;
  const char* s = utf8 ? utf8 : "";
  while (*s) {
    int c = 0;
    s += fz_chartorune(&c, s);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      units.push_back(static_cast<unsigned short>(0xD800 + (c >> 10)));
      units.push_back(static_cast<unsigned short>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<unsigned short>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  units.push_back(0);
  unsigned long need = static_cast<unsigned long>(units.size() * 2);
  if (buffer && buflen >= need) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < units.size(); ++i) {
      out[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
      out[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
  }
  return need;
}

}  // namespace vlpdf

using namespace vlpdf;

void FPDF_InitLibrary(void) { ctx(); }

// The context lives until the process ends: documents may still be open in
// other parts of the program, and dropping it under them would be fatal.
void FPDF_DestroyLibrary(void) {}

unsigned long FPDF_GetLastError(void) { return g_last_error; }
