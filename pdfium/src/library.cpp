// The process-wide MuPDF context and the last-error slot.
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>

namespace vlpdf {
namespace {

// MuPDF shares its caches between threads through these locks; each thread
// works through its own clone of the base context. MuPDF takes its
// allocation lock around every allocation and every reference count change:
// the page text of 100 pages took it millions of times, and std::mutex's
// lock and unlock (through pthread) were 9.8 % of the work. These take one
// atomic operation each way when nobody waits, and sleep in the kernel when
// somebody holds them (three states: free, held, held with sleepers).
struct SharedLock {
  std::atomic<int> state{0};

  void lock() {
    int seen = 0;
    if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) [[likely]]
      return;
    for (int spin = 0; spin < 64 && seen == 1; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      seen = 0;
      if (state.compare_exchange_weak(seen, 1, std::memory_order_acquire)) return;
    }
    if (seen != 2) seen = state.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
      seen = state.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state.exchange(0, std::memory_order_release) == 2)
      syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};
static_assert(sizeof(std::atomic<int>) == sizeof(int));
SharedLock g_locks[FZ_LOCK_MAX];

// The MuPDF locks the calling thread holds, counted in the lock callbacks.
// MuPDF's locks are not re-entrant, and a failed allocation makes MuPDF free
// what it can from its store before it gives up: freeing a font there takes
// the font lock, freeing a glyph the glyph cache's. So an allocation is only
// ever refused (stopped work, the page budget) while the thread holds no
// lock but the one MuPDF's allocator itself holds around the call; refused
// under the font lock, the worker waited on itself for good, and every other
// worker behind it.
//
// The callbacks count into the holds of the thread using the context, which
// each context names as its locks' `user` (set as a thread takes the
// context up); a context that names none counts into the calling thread's.
// Read through a thread_local, every count was a call to __tls_get_addr (a
// shared library's thread variables): 2.2 million calls in the page text of
// 100 pages, about 3 % of its instructions.
int* thread_holds();
inline int* holds_of(void* user) { return user ? static_cast<int*>(user) : thread_holds(); }

void lock(void* user, int n) {
  g_locks[n].lock();
  ++holds_of(user)[n];
}
void unlock(void* user, int n) {
  --holds_of(user)[n];
  g_locks[n].unlock();
}
fz_locks_context g_lock_context = {nullptr, lock, unlock};

// Even uncontended, those atomic operations were 9.5 % of the page text of
// 100 pages (keeping and dropping a font for every character, a glyph's
// advance, every object reference), and the engine uses the library from one
// thread. So the thread that starts the library takes the locks with plain
// stores until a second thread asks for a context of its own. That thread
// first raises `g_shared`, then makes every running thread of the process
// pass a full memory barrier (membarrier), then waits until the first thread
// holds none of the locks: past the barrier, the first thread either shows
// its plain hold or sees `g_shared` and takes the real lock, so nobody works
// under a lock the other holds. From then on every thread takes the real
// locks. Without membarrier the first thread takes the real locks from the
// start.
std::atomic<bool> g_shared{false};
std::atomic<int> g_first_holds[FZ_LOCK_MAX];

void first_lock(void* user, int n) {
  ++holds_of(user)[n];
  if (!g_shared.load(std::memory_order_relaxed)) [[likely]] {
    g_first_holds[n].store(1, std::memory_order_relaxed);
    // The compiler keeps the store before the load; the processor is made
    // to by the other thread's membarrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!g_shared.load(std::memory_order_relaxed)) [[likely]]
      return;
    g_first_holds[n].store(0, std::memory_order_release);
  }
  g_locks[n].lock();
}

void first_unlock(void* user, int n) {
  --holds_of(user)[n];
  if (g_first_holds[n].load(std::memory_order_relaxed)) [[likely]] {
    g_first_holds[n].store(0, std::memory_order_release);
    return;
  }
  g_locks[n].unlock();
}

fz_locks_context g_first_lock_context = {nullptr, first_lock, first_unlock};

bool barrier_for_handover() {
  const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
         syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Called by every thread but the first before its first MuPDF call.
void share_locks() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_shared.store(true, std::memory_order_seq_cst);
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    for (std::atomic<int>& held : g_first_holds)
      while (held.load(std::memory_order_acquire)) std::this_thread::yield();
  });
}

// MuPDF allocates through these, which count what it holds, so that the
// page work of every thread together (renders, text pages, page objects)
// holds at most one budget more than it held as each began: eight workers
// each with a budget of its own held 2.6 GB on eight hostile pages.
// Each block is counted against the thread that asked for it, wherever it is
// freed, so that a page's growth is its own thread's. Accounts are never
// freed (a block may outlive its thread); there is one per thread that ever
// used the library.
struct Account {
  std::atomic<size_t> held{0};
};

struct alignas(16) AllocHeader {
  size_t size;
  Account* owner;
};
static_assert(sizeof(AllocHeader) == 16);

// What a block of `size` costs the process: with its header, and as glibc
// rounds a chunk (8 bytes of its own, multiples of 16). MuPDF builds a
// content operand of millions of small objects; counted by their sizes
// alone, a 32 MB `TJ` array came to 250 MB within the budget and to 700 MB
// of resident memory.
inline size_t charge(size_t size) { return (sizeof(AllocHeader) + size + 8 + 15) & ~size_t{15}; }

// The page work of the calling thread (PageBudget).
struct PageWork {
  int depth = 0;          // budgets alive on the thread; 0: no page work
  size_t limit = 0;       // the budget, read as the outermost began
  size_t base = 0;        // what the thread held then
  size_t reported = 0;    // its peak as last added to g_page_growth
  size_t peak = 0;        // its largest growth seen
  bool refused = false;
  size_t last_peak = 0;   // the peak of the last work ended (FPDF_GetLastPagePeakBytes)
};

// What the library keeps per thread, in one variable: a function that reads
// it calls __tls_get_addr once for all of it (each allocation's over_limit
// made five or six such calls, one for each variable it read).
struct ThreadState {
  int holds[FZ_LOCK_MAX] = {};  // the MuPDF locks held (see lock)
  Account* account = nullptr;   // created on first use
  int* abort = nullptr;         // the watched work's abort flag (PauseWatch), or null
  ContentCount* count = nullptr;  // the token-limited work's count (PauseWatch), or null
  PageWork page;
  // Functions being loaded (pdf_load_function) and the tokens their loads
  // read; the blocks the thread took, by which a load that made a function
  // is told from one the store answered.
  int function_loads = 0;
  int64_t function_tokens = 0;
  uint64_t allocations = 0;
};
thread_local ThreadState t_state;
int* thread_holds() { return t_state.holds; }
// Every account made, for what the library holds in all (FPDF_GetHeldBytes).
std::mutex g_accounts_lock;
std::vector<Account*>& all_accounts() {
  static auto* accounts = new std::vector<Account*>;
  return *accounts;
}
Account* account_of(ThreadState& t) {
  if (!t.account) {
    auto* made = new Account;
    std::lock_guard guard(g_accounts_lock);
    all_accounts().push_back(made);
    t.account = made;
  }
  return t.account;
}
// The peak growth of all page work under way, each thread's added in steps of
// kReportStep: a figure every worker wrote on each allocation would move
// between their caches millions of times a page.
std::atomic<size_t> g_page_growth{0};
std::atomic<int> g_page_works{0};
constexpr size_t kReportStep = size_t{1} << 20;
// Past the budget, only work that holds more than its share of it (the
// budget over the page works under way) is refused. Work under its share is
// never refused for what the others took: a visible page of another
// document draws beside pages built to exhaust memory. With a ceiling of
// 64 MiB over the budget for work under its share too, eight hostile pages
// left running took the total past it, and about one in 550 renders of
// another document's ordinary page was refused. What that costs is
// bounded: the work over its share stops at the budget, and each work under
// its share holds less than its share, so together less than the budget.
// Page work that grew past this hands what it freed back as it ends.
constexpr size_t kTrimAfter = size_t{64} << 20;

bool holds_mupdf_lock(const ThreadState& t) {
  for (int n = 0; n < FZ_LOCK_MAX; ++n)
    if (n != FZ_LOCK_ALLOC && t.holds[n]) return true;
  return false;
}

// Kept apart from its callers: given their `t_state` as a constant, GCC
// asked for the variable's address again at each use (four calls to
// __tls_get_addr an allocation).
#if __has_cpp_attribute(gnu::noipa)
#define VL_KEPT_APART [[gnu::noipa]]
#else
#define VL_KEPT_APART [[gnu::noinline]]
#endif
VL_KEPT_APART bool over_limit(ThreadState& t, size_t more) {
  const bool stopped = t.abort && __atomic_load_n(t.abort, __ATOMIC_RELAXED);
  PageWork& w = t.page;
  if (!stopped && w.depth == 0) return false;
  // Never under a lock (see lock): the work stops at the next allocation
  // made outside it, or at MuPDF's next look at the cookie.
  if (holds_mupdf_lock(t)) return false;
  if (stopped) return true;
  if (more > w.limit) {
    w.refused = true;
    return true;
  }
  const size_t held = account_of(t)->held.load(std::memory_order_relaxed) + more;
  const size_t growth = held > w.base ? held - w.base : 0;
  // A work counts at the most it has held, not at what it holds now: what
  // it freed stays in its thread's heap, resident, until the work ends and
  // trims it (~PageBudget). Counted at what each held at the moment, the
  // hostile requests left running together (ManyLeftRunningStayWithinOneBound)
  // were seen at 431 MiB resident with 157 MiB in use: what a refused page
  // had freed was counted as given back, and taken by the others, before its
  // heap was trimmed.
  const size_t peak = std::max(w.peak, growth);
  const size_t total = g_page_growth.load(std::memory_order_relaxed) - w.reported + peak;
  const size_t works = static_cast<size_t>(std::max(1, g_page_works.load(std::memory_order_relaxed)));
  if (total > w.limit && peak >= w.limit / works) {
    w.refused = true;
    return true;
  }
  w.peak = peak;
  if (peak > w.reported + kReportStep) {
    g_page_growth.fetch_add(peak - w.reported, std::memory_order_relaxed);
    w.reported = peak;
  }
  return false;
}

void* counted_malloc(void*, size_t size) {
  ThreadState& t = t_state;
  if (size > SIZE_MAX - 64 || over_limit(t, charge(size))) return nullptr;
  auto* h = static_cast<AllocHeader*>(malloc(sizeof(AllocHeader) + size));
  if (!h) return nullptr;
  ask_huge_pages(h, sizeof(AllocHeader) + size);
  h->size = size;
  h->owner = account_of(t);
  ++t.allocations;
  h->owner->held.fetch_add(charge(size), std::memory_order_relaxed);
  return h + 1;
}

void counted_free(void*, void* ptr) {
  if (!ptr) return;
  auto* h = static_cast<AllocHeader*>(ptr) - 1;
  h->owner->held.fetch_sub(charge(h->size), std::memory_order_relaxed);
  free(h);
}

void* counted_realloc(void* user, void* old, size_t size) {
  if (!old) return counted_malloc(user, size);
  if (size == 0) {
    counted_free(user, old);
    return nullptr;
  }
  auto* h = static_cast<AllocHeader*>(old) - 1;
  const size_t old_charge = charge(h->size);
  if (size > SIZE_MAX - 64) return nullptr;
  const size_t new_charge = charge(size);
  if (new_charge > old_charge && over_limit(t_state, new_charge - old_charge)) return nullptr;
  auto* moved = static_cast<AllocHeader*>(realloc(h, sizeof(AllocHeader) + size));
  if (!moved) return nullptr;
  moved->size = size;
  if (new_charge > old_charge)
    moved->owner->held.fetch_add(new_charge - old_charge, std::memory_order_relaxed);
  else
    moved->owner->held.fetch_sub(old_charge - new_charge, std::memory_order_relaxed);
  return moved + 1;
}

fz_alloc_context g_alloc = {nullptr, counted_malloc, counted_realloc, counted_free};

// The watcher of progressive renders: one thread, started on first use.
struct Watched {
  IFSDK_PAUSE* pause;  // null: only the token limit
  fz_cookie* cookie;
  ContentCount* count;  // null: no token limit
};

// The tokens the work has run so far. Read from another thread, it may lag
// but never run ahead: `before` only grows, the cookie's progress is
// cleared before what it held is added there (fold), and what it counts
// while the render replays its own recording is left out, the flag read on
// both sides of it.
int64_t tokens_run(const ContentCount& n) {
  const bool replaying = __atomic_load_n(&n.replaying, __ATOMIC_ACQUIRE);
  const int64_t before = __atomic_load_n(&n.before, __ATOMIC_ACQUIRE);
  const int progress = __atomic_load_n(&n.cookie->progress, __ATOMIC_ACQUIRE);
  if (replaying || __atomic_load_n(&n.replaying, __ATOMIC_ACQUIRE)) return before;
  return before + progress;
}

void stop_over_limit(ContentCount& n) {
  // The limit's mark is made before the abort it causes.
  __atomic_store_n(&n.over, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&n.cookie->abort, 1, __ATOMIC_RELEASE);
}
// Never destroyed: the watcher thread waits on it until the process ends.
struct WatchState {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<Watched> watched;
  bool started = false;
  // The watcher waits without a timeout (nothing watched) and must be woken
  // for new work. While it ticks it finds new work at its next tick: woken
  // for every page instead, it ran once a page and took the lock from the
  // page's own thread (100 context switches and 300 futex calls in the page
  // text of 100 pages, against 2-4 switches for mutool's).
  bool idle = false;
};
WatchState& watch_state() {
  static WatchState* state = new WatchState;
  return *state;
}

void watch_loop() {
  WatchState& w = watch_state();
  std::unique_lock<std::mutex> lock(w.lock);
  for (;;) {
    if (w.watched.empty()) {
      w.idle = true;
      w.wake.wait(lock);
      w.idle = false;
      continue;
    }
    // 10 ms: a closed document's render stops about that soon after.
    w.wake.wait_for(lock, std::chrono::milliseconds(10));
    for (const Watched& item : w.watched) {
      if (item.count && tokens_run(*item.count) > item.count->limit) stop_over_limit(*item.count);
      if (item.pause && item.pause->NeedToPauseNow && item.pause->NeedToPauseNow(item.pause))
        item.cookie->abort = 1;
    }
  }
}

fz_context* g_base = nullptr;
thread_local unsigned long g_last_error = FPDF_ERR_SUCCESS;
thread_local IFSDK_PAUSE* t_work_pause = nullptr;

// MuPDF writes warnings about damaged files to stderr; a viewer opening
// outside files would flood its log, so they stay silent unless asked for.
void quiet(void*, const char*) {}

// The heap settings of every process that draws pages, set once, here, as
// the library starts (the engine's own setting of 1 MiB came before this and
// never held).
// Keeps what MuPDF frees at the top of the heap for the next page instead of
// handing it back to the system after every page: searching 2,000 pages grew
// and trimmed the heap 2,249 times and spent 1.0 s in the kernel (page
// faults on fresh memory) next to 1.7 s of work; with freed memory kept up to
// 512 KiB it spent 0.03 s. Setting the trim threshold turns off glibc's own
// raising of the mmap threshold, so that is set too: blocks up to 4 MiB come
// from the heap, and at most 8 MiB freed stays with the process. Larger
// blocks (page images, decoded scans, the recognizer's page copies) are
// mapped on their own and go back to the system when freed. Recognising ten
// 300 dpi scans with 32 MiB instead took 155k page faults instead of 262k
// (5 % of its CPU was page faults) but peaked 20-30 MiB higher, the heaps
// holding freed page copies.
void tune_heap() {
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // The first 6 MiB of the starting thread's heap are marked for 2 MiB pages
  // (a block that large taken from the heap, marked and given back; its
  // memory is used only once touched). A page fault costs about 13 us on
  // the benchmark machine (a program touching 10,000 fresh pages), and the
  // page text of 100 pages took 1,723 of them, most in this heap; with the
  // mark, 782, and 0.88-0.96 x the CPU (two sets of 31 interleaved runs); the first page of the 2,000-,
  // 20,000- and 5,000-page (object stream) files 0.85, 0.89 and 0.87 x,
  // the million-object files the same (11 runs each); the peak 0.8 MiB
  // higher or the same. Below the trim threshold, so that its free keeps
  // it. The engine's thread marks its own heap likewise before it starts
  // the library (core/engine/engine_thread.cpp).
  constexpr size_t widen = size_t{6} << 20;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the block from the heap, not mapped on its own
  void* block = malloc(widen);
  if (block) {
    const auto first = (reinterpret_cast<std::uintptr_t>(block) + 4095) & ~std::uintptr_t{4095};
    ::madvise(reinterpret_cast<void*>(first), widen - 8192, MADV_HUGEPAGE);
  }
  // Kept from being optimised away with the free below.
  asm volatile("" : : "r"(block) : "memory");
  free(block);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

struct ThreadContext {
  fz_context* ctx = nullptr;
  ~ThreadContext() {
    if (ctx && ctx != g_base) fz_drop_context(ctx);
  }
};
thread_local ThreadContext g_thread;

fz_context* clone_for_thread() {
  fz_context* c = fz_clone_context(g_base);
  if (c && !getenv("VL_PDFIUM_VERBOSE")) {
    // Clones start with the default callbacks.
    fz_set_warning_callback(c, quiet, nullptr);
    fz_set_error_callback(c, quiet, nullptr);
  }
  return c;
}

// Runs once, on the first thread to use the library, which it makes that
// thread's context for.
bool make_context() {
  tune_heap();
  g_base = fz_new_context(&g_alloc, &g_lock_context, FZ_STORE_DEFAULT);
  if (!g_base) return false;
  if (!getenv("VL_PDFIUM_VERBOSE")) {
    fz_set_warning_callback(g_base, quiet, nullptr);
    fz_set_error_callback(g_base, quiet, nullptr);
  }
  g_thread.ctx = clone_for_thread();
  if (g_thread.ctx && barrier_for_handover()) g_thread.ctx->locks = g_first_lock_context;
  // This context is this thread's alone.
  if (g_thread.ctx) g_thread.ctx->locks.user = t_state.holds;
  return true;
}

// Work contexts (FPDF_NewWorkContext): each has its own store, glyph cache
// and fonts, and is used by one thread at a time, so its locks exclude
// nobody; they only count what the thread holds (see lock), for the rule on
// refused allocations. With every worker in the shared context, a third of
// the CPU of two documents served at once went to the shared locks (taken
// per glyph, per font and object keep and drop, per allocation), and two
// documents together ran no faster than one after the other.
// Once, whichever thread comes first.
bool library_started() {
  static const bool made = make_context();
  return made;
}

void work_lock(void* user, int n) { ++holds_of(user)[n]; }
void work_unlock(void* user, int n) { --holds_of(user)[n]; }
fz_locks_context g_work_locks = {nullptr, work_lock, work_unlock};

// The store of each work context. The engine gives each open document one,
// so this is what a document keeps of decoded images and fonts between its
// pages; a quarter of MuPDF's default, since several documents each keep
// theirs.
constexpr size_t kWorkStore = size_t{64} << 20;

thread_local fz_context* t_work = nullptr;

}  // namespace

// A block this large is fresh memory from the system (glibc maps it), which
// MuPDF clears at once (its calloc is malloc and memset): its table of a
// million objects is 40 MiB, 10,240 page faults in small pages. The 2 MiB
// pages wholly inside the block are marked for 2 MiB pages where the
// system gives them on request: that table takes 20 faults, and the first
// page of that file took 0.83 x the CPU (11 pairs pinned to two cores).
// From 2 MiB rather than 4, the 4 MB tables of 100,000 objects (MuPDF's,
// and the one it makes to draw a page's annotations) have half their pages
// so: 0.93 x the CPU of the 5,000 pages in object streams (15 pairs), the
// peak the same. Only pages inside the block are marked, so none holds
// anything else; taking such blocks aligned and rounded up to whole 2 MiB
// pages was 0.94 x, but 3 MiB more at the peak.
constexpr size_t kHugePagesFrom = size_t{2} << 20;

void ask_huge_pages(void* block, size_t size) {
  if (size < kHugePagesFrom) return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + size) & ~(huge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Documents and pages may be handed from one thread to another, but no two
// threads may use the same document at once.
fz_context* ctx() {
  if (t_work) return t_work;
  if (g_thread.ctx) return g_thread.ctx;
  if (!library_started()) return nullptr;
  if (g_thread.ctx) return g_thread.ctx;  // the first thread
  share_locks();
  g_thread.ctx = clone_for_thread();
  if (g_thread.ctx) g_thread.ctx->locks.user = t_state.holds;  // this thread's alone
  return g_thread.ctx;
}

void set_last_error(unsigned long code) { g_last_error = code; }

fz_context* work_context() { return t_work; }

size_t thread_held_bytes() { return account_of(t_state)->held.load(std::memory_order_relaxed); }

IFSDK_PAUSE* work_pause() { return t_work_pause; }

bool work_stopped() {
  const ThreadState& t = t_state;
  return t.abort && __atomic_load_n(t.abort, __ATOMIC_RELAXED);
}

size_t page_memory_budget() {
  const char* text = getenv("VL_PDFIUM_PAGE_MEMORY_MIB");
  if (text && *text) {
    char* end = nullptr;
    unsigned long long mib = strtoull(text, &end, 10);
    if (*end == 0 && mib > 0 && mib < (1ull << 30)) return static_cast<size_t>(mib) << 20;
  }
  return kPageMemoryBudget;
}

PageBudget::PageBudget() {
  ThreadState& t = t_state;
  PageWork& w = t.page;
  if (w.depth++ > 0) return;  // within the thread's page work already
  w.limit = page_memory_budget();
  w.base = account_of(t)->held.load(std::memory_order_relaxed);
  w.reported = 0;
  w.peak = 0;
  w.refused = false;
  g_page_works.fetch_add(1, std::memory_order_relaxed);
}

PageBudget::~PageBudget() {
  PageWork& w = t_state.page;
  if (--w.depth > 0) return;
  // What a large page work freed stays resident in its thread's heap (glibc
  // returns only a freed top of the main heap), where the budget no longer
  // counts it: the next page work, on another thread, then grew the process
  // by its own budget beside it. Twelve hostile pages left running peaked at
  // 629 MiB of growth on a loaded machine, each refused page's 380 MiB
  // resident with 20-100 MiB of it in use. A trim walks every heap (a few
  // milliseconds), so only work that was refused or grew past this pays it.
  // The work's count is given up only once its heap is trimmed.
  if (w.refused || w.peak > kTrimAfter) malloc_trim(0);
  g_page_growth.fetch_sub(w.reported, std::memory_order_relaxed);
  g_page_works.fetch_sub(1, std::memory_order_relaxed);
  w.reported = 0;
  w.last_peak = w.peak;
}

bool PageBudget::refused() const { return t_state.page.refused; }

bool OutsideBytes::hold(size_t total) {
  if (total <= held_) return true;
  ThreadState& t = t_state;
  const size_t more = total - held_;
  if (over_limit(t, more)) return false;
  if (!owner_) owner_ = account_of(t);
  static_cast<Account*>(owner_)->held.fetch_add(more, std::memory_order_relaxed);
  held_ = total;
  return true;
}

OutsideBytes::~OutsideBytes() {
  if (owner_) static_cast<Account*>(owner_)->held.fetch_sub(held_, std::memory_order_relaxed);
}

int page_content_tokens() {
  const char* text = getenv("VL_PDFIUM_CONTENT_TOKENS");
  if (text && *text) {
    char* end = nullptr;
    const long tokens = strtol(text, &end, 10);
    if (*end == 0 && tokens > 0 && tokens < kPageContentTokens) return static_cast<int>(tokens);
  }
  return kPageContentTokens;
}

PauseWatch::PauseWatch(IFSDK_PAUSE* pause, fz_cookie* cookie, int token_limit)
    : pause_(pause), cookie_(cookie), saved_abort_(t_state.abort), saved_count_(t_state.count) {
  if (!pause_ && token_limit <= 0) return;
  t_state.abort = &cookie_->abort;
  if (token_limit > 0) {
    count_.cookie = cookie_;
    count_.limit = token_limit;
    t_state.count = &count_;
  }
  WatchState& w = watch_state();
  bool wake = false;
  try {
    std::lock_guard<std::mutex> lock(w.lock);
    if (!w.started) {
      std::thread(watch_loop).detach();
      w.started = true;
    }
    w.watched.push_back(Watched{pause_, cookie_, token_limit > 0 ? &count_ : nullptr});
    wake = w.idle;
  } catch (...) {
    return;  // drawn without being watched (the count is still kept)
  }
  watched_ = true;
  if (wake) w.wake.notify_one();
}

bool PauseWatch::over_token_limit() const {
  if (!count_.limit) return false;
  // Work that passed the limit and ended before the watcher looked is over
  // it all the same: whether a page draws does not depend on a timer.
  return __atomic_load_n(&count_.over, __ATOMIC_ACQUIRE) || tokens_run(count_) > count_.limit;
}

PauseWatch::~PauseWatch() {
  t_state.abort = saved_abort_;
  t_state.count = saved_count_;
  if (!watched_) return;
  WatchState& w = watch_state();
  std::lock_guard<std::mutex> lock(w.lock);
  for (auto it = w.watched.begin(); it != w.watched.end(); ++it)
    if (it->cookie == cookie_) {
      w.watched.erase(it);
      break;
    }
}

namespace {

// Runs not given a cookie, and loads of functions, under way on any thread:
// while there are none, a token read costs one load more (see
// __wrap_pdf_lex).
std::atomic<int> g_uncounted_runs{0};

// The calling thread's token-limited work, where a run given `cookie` is
// its to count: one given the work's cookie, or none.
ContentCount* counted_work(fz_cookie* cookie) {
  ContentCount* n = t_state.count;
  return n && (!cookie || cookie == n->cookie) ? n : nullptr;
}

// Adds to the tokens the work has run; past the limit, stops it.
void add_tokens(ContentCount& n, int64_t tokens) {
  const int64_t before = n.before + std::max<int64_t>(tokens, 0);
  __atomic_store_n(&n.before, before, __ATOMIC_RELEASE);
  if (before > n.limit) stop_over_limit(n);
}

// Keeps what the cookie counted, which MuPDF sets to 0 as it starts a
// stream: cleared there before it is added (tokens_run reads the two).
void fold(ContentCount& n) {
  const int progress = __atomic_load_n(&n.cookie->progress, __ATOMIC_RELAXED);
  __atomic_store_n(&n.cookie->progress, 0, __ATOMIC_RELAXED);
  add_tokens(n, progress);
}

// Around a run the cookie counts; a run without one inside it is counted
// as read again once it has ended.
int begin_cookie_run(ContentCount& n) {
  fold(n);
  add_tokens(n, kContentRunTokens);
  const int uncounted = n.uncounted_runs;
  n.uncounted_runs = 0;
  return uncounted;
}
void end_cookie_run(ContentCount& n, int uncounted) {
  n.uncounted_runs = uncounted;
  fold(n);
}

// Around a run MuPDF gives no cookie: a tiling pattern's cell (drawn once
// and kept as a tile, or once for each cell), a Type 3 glyph's procedure
// (drawn once and kept as the glyph), a form inside either. Its tokens are
// counted as they are read. No cookie is given it: MuPDF leaves what these
// draw uncut by a stop, as what they draw may be kept.
void begin_uncounted_run(ContentCount& n) {
  add_tokens(n, kContentRunTokens);
  ++n.uncounted_runs;
  g_uncounted_runs.fetch_add(1, std::memory_order_relaxed);
}
void end_uncounted_run(ContentCount& n) {
  --n.uncounted_runs;
  g_uncounted_runs.fetch_sub(1, std::memory_order_relaxed);
}

// A token read by a run without a cookie. Past the limit the run is ended
// as a refused allocation ends it, by an error, not cut short as if its
// content ended there.
void count_read_token(fz_context* c) {
  ThreadState& t = t_state;
  ContentCount* n = t.count;
  if (t.function_loads > 0) {
    // A PostScript function's code, read as it is loaded: a 20 MB stream of
    // it reads as long as 20 MB of content and is stopped the same way, and
    // by a cancel too, which nothing else looks at while it is read.
    ++t.function_tokens;
    if (n) add_tokens(*n, 1);
    if ((n && __atomic_load_n(&n->over, __ATOMIC_RELAXED)) || (t.abort && __atomic_load_n(t.abort, __ATOMIC_RELAXED)))
      fz_throw(c, FZ_ERROR_ABORT, "function past the page's bound");
    return;
  }
  if (!n || n->uncounted_runs == 0) return;
  add_tokens(*n, 1);
  if (__atomic_load_n(&n->over, __ATOMIC_RELAXED)) fz_throw(c, FZ_ERROR_ABORT, "page content past its bound");
}

// What one evaluation of each function MuPDF made costs, in content tokens.
// MuPDF samples a shading's function 256 times as the shading is loaded (a
// function-based shading on a grid of 65 x 65) and evaluates a colour
// space's tint transform for each colour it converts, none of it in a
// content run: a 20 KB page of eight shadings sharing a PostScript function
// of 2 million operations ran for 58 s past its cancel. A PostScript
// function has no loops, so an evaluation runs at most the operations of
// its code, the tokens its load read; a sampled function interpolates
// between 2^m samples for each of its n outputs. Kept by the function's
// address and size; a load the store answered keeps the figure made when
// the function was made.
struct FunctionCost {
  size_t size = 0;
  int64_t tokens = 0;
};
std::mutex g_function_costs_lock;
std::unordered_map<const void*, FunctionCost>& function_costs() {
  static auto* costs = new std::unordered_map<const void*, FunctionCost>;
  return *costs;
}
// Functions freed leave their figures here: past this many the table starts
// again, and a function whose figure went is charged by its size (below).
constexpr size_t kFunctionCostsKept = size_t{1} << 16;
// The most one evaluation may cost. An evaluation is not stopped half-way,
// so this is what a cancel may wait for once it began: a million
// operations, 30-40 ms on one core. The largest functions at hand have a
// few hundred; and a shading's 256 samples of a function past 2^18
// operations pass the page's bound anyway.
constexpr int64_t kFunctionEvalTokens = int64_t{1} << 20;

thread_local const void* t_last_function = nullptr;
thread_local FunctionCost t_last_cost;

void note_function_cost(fz_context* c, pdf_function* f, int64_t tokens, int inputs, int outputs) {
  FunctionCost cost;
  cost.size = pdf_function_size(c, f);
  // Tokens read: PostScript code. None: samples, an exponential or a
  // stitching of those, each output interpolated between 2^m corners.
  const int m = std::clamp(inputs, 1, 32);
  cost.tokens = tokens > 0 ? tokens : (int64_t{1} << m) * std::max(outputs, 1);
  try {
    std::lock_guard guard(g_function_costs_lock);
    auto& costs = function_costs();
    if (costs.size() >= kFunctionCostsKept) costs.clear();
    costs[f] = cost;
  } catch (...) {
  }
  t_last_function = f;
  t_last_cost = cost;
}

int64_t function_cost(fz_context* c, pdf_function* f) {
  const size_t size = pdf_function_size(c, f);
  if (f != t_last_function || size != t_last_cost.size) {
    FunctionCost found;
    {
      std::lock_guard guard(g_function_costs_lock);
      auto& costs = function_costs();
      if (auto it = costs.find(f); it != costs.end()) found = it->second;
    }
    // Unknown (its figure went with a full table): its code takes 8 bytes
    // an operation, its samples 4.
    if (found.size != size) found = FunctionCost{size, static_cast<int64_t>(size / 4) + 1};
    t_last_function = f;
    t_last_cost = found;
  }
  return t_last_cost.tokens;
}

// Whether to evaluate `f` for the calling thread's work: not once it was
// stopped or passed its bound, nor where this evaluation would pass it.
bool may_evaluate(fz_context* c, pdf_function* f) {
  ThreadState& t = t_state;
  if (t.abort && __atomic_load_n(t.abort, __ATOMIC_RELAXED)) return false;
  ContentCount* n = t.count;
  if (!n) return true;
  if (__atomic_load_n(&n->over, __ATOMIC_RELAXED)) return false;
  const int64_t cost = function_cost(c, f);
  if (cost > kFunctionEvalTokens) {
    stop_over_limit(*n);
    return false;
  }
  add_tokens(*n, cost);
  return !__atomic_load_n(&n->over, __ATOMIC_RELAXED);
}

// Around MuPDF's load of a function: its code's tokens are counted as they
// are read (count_read_token), and the cost of an evaluation noted.
int64_t begin_function_load() {
  ThreadState& t = t_state;
  ++t.function_loads;
  g_uncounted_runs.fetch_add(1, std::memory_order_relaxed);
  return t.function_tokens;
}
void end_function_load() {
  --t_state.function_loads;
  g_uncounted_runs.fetch_sub(1, std::memory_order_relaxed);
}
int64_t function_tokens_read() { return t_state.function_tokens; }
uint64_t allocations_made() { return t_state.allocations; }

}  // namespace

}  // namespace vlpdf

// MuPDF's content runs and the replays of what it recorded, and the lexer
// they read with: calls from one part of MuPDF into another, which the link
// sends here (--wrap) to be counted for the token-limited work of the
// thread (ContentCount). Other work goes to MuPDF's own code unchanged.
extern "C" {
void __real_pdf_process_contents(fz_context*, pdf_processor*, pdf_document*, pdf_obj*, pdf_obj*, fz_cookie*);
void __real_pdf_process_glyph(fz_context*, pdf_processor*, pdf_document*, pdf_obj*, fz_buffer*);
void __real_fz_run_display_list(fz_context*, fz_display_list*, fz_device*, fz_matrix, fz_rect, fz_cookie*);
pdf_token __real_pdf_lex(fz_context*, fz_stream*, pdf_lexbuf*);
pdf_function* __real_pdf_load_function(fz_context*, pdf_obj*, int, int);
int __real_fz_begin_tile_id(fz_context*, fz_device*, fz_rect, fz_rect, float, float, fz_matrix, int);
void __real_pdf_eval_function(fz_context*, pdf_function*, const float*, int, float*, int);

// A page's content, an annotation's appearance, a form (given the cookie
// of the run that draws it) and a pattern's cell (given none).
void __wrap_pdf_process_contents(fz_context* c, pdf_processor* proc, pdf_document* doc, pdf_obj* res,
                                 pdf_obj* stm, fz_cookie* cookie) {
  vlpdf::ContentCount* n = vlpdf::counted_work(cookie);
  if (!n) {
    __real_pdf_process_contents(c, proc, doc, res, stm, cookie);
    return;
  }
  if (cookie) {
    const int uncounted = vlpdf::begin_cookie_run(*n);
    fz_try(c) { __real_pdf_process_contents(c, proc, doc, res, stm, cookie); }
    fz_always(c) { vlpdf::end_cookie_run(*n, uncounted); }
    fz_catch(c) { fz_rethrow(c); }
    return;
  }
  vlpdf::begin_uncounted_run(*n);
  fz_try(c) { __real_pdf_process_contents(c, proc, doc, res, stm, nullptr); }
  fz_always(c) { vlpdf::end_uncounted_run(*n); }
  fz_catch(c) { fz_rethrow(c); }
}

// A Type 3 glyph's procedure, run as its font is loaded.
void __wrap_pdf_process_glyph(fz_context* c, pdf_processor* proc, pdf_document* doc, pdf_obj* res,
                              fz_buffer* contents) {
  vlpdf::ContentCount* n = vlpdf::counted_work(nullptr);
  if (!n) {
    __real_pdf_process_glyph(c, proc, doc, res, contents);
    return;
  }
  vlpdf::begin_uncounted_run(*n);
  fz_try(c) { __real_pdf_process_glyph(c, proc, doc, res, contents); }
  fz_always(c) { vlpdf::end_uncounted_run(*n); }
  fz_catch(c) { fz_rethrow(c); }
}

// A recorded page replayed (the render's own, given its cookie, so that a
// stop reaches it), or a Type 3 glyph's recording replayed at each use too
// large for the glyph cache (given none). The render's replay is not
// counted: its content was, as it was recorded, and counted twice a page
// drawn once would be refused when drawn again. A glyph's replay is counted
// in a cookie of its own, which nothing stops, for the reason above.
void __wrap_fz_run_display_list(fz_context* c, fz_display_list* list, fz_device* dev, fz_matrix ctm,
                                fz_rect scissor, fz_cookie* cookie) {
  vlpdf::ContentCount* n = vlpdf::counted_work(cookie);
  if (!n) {
    __real_fz_run_display_list(c, list, dev, ctm, scissor, cookie);
    return;
  }
  if (cookie) {
    vlpdf::fold(*n);
    __atomic_store_n(&n->replaying, 1, __ATOMIC_RELEASE);
    fz_try(c) { __real_fz_run_display_list(c, list, dev, ctm, scissor, cookie); }
    fz_always(c) {
      __atomic_store_n(&cookie->progress, 0, __ATOMIC_RELEASE);
      __atomic_store_n(&n->replaying, 0, __ATOMIC_RELEASE);
    }
    fz_catch(c) { fz_rethrow(c); }
    return;
  }
  fz_cookie own{};
  fz_try(c) { __real_fz_run_display_list(c, list, dev, ctm, scissor, &own); }
  fz_always(c) { vlpdf::add_tokens(*n, own.progress); }
  fz_catch(c) { fz_rethrow(c); }
}

// A tiling pattern laid over `area`: the devices paint its cell once for
// each place a step of the pattern puts it, a loop no content run sees and
// no cookie stops. Steps of a ten-thousandth of a point drew for ever,
// mutool's drawing too. Each place counts as a token, before the painting
// starts; past the bound the pattern is not laid and the work ends as
// damaged. A replay of the render's recording was counted as it was
// recorded.
int __wrap_fz_begin_tile_id(fz_context* c, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
                            fz_matrix ctm, int id) {
  vlpdf::ContentCount* n = vlpdf::counted_work(nullptr);
  if (n && !__atomic_load_n(&n->replaying, __ATOMIC_ACQUIRE) && !fz_is_empty_rect(area)) {
    const fz_rect cells = fz_transform_rect(area, fz_invert_matrix(ctm));
    const double across = (static_cast<double>(cells.x1) - cells.x0) / std::fabs(xstep) + 2;
    const double down = (static_cast<double>(cells.y1) - cells.y0) / std::fabs(ystep) + 2;
    const double places = across * down;
    const double most = static_cast<double>(n->limit) + 1;
    vlpdf::add_tokens(*n, static_cast<int64_t>(std::isfinite(places) && places < most ? places : most));
    if (__atomic_load_n(&n->over, __ATOMIC_RELAXED)) fz_throw(c, FZ_ERROR_ABORT, "pattern past the page's bound");
  }
  return __real_fz_begin_tile_id(c, dev, area, view, xstep, ystep, ctm, id);
}

// A function a shading or a colour space loads; made or found in the store.
pdf_function* __wrap_pdf_load_function(fz_context* c, pdf_obj* ref, int in, int out) {
  const uint64_t allocations = vlpdf::allocations_made();
  const int64_t tokens_before = vlpdf::begin_function_load();
  pdf_function* f = nullptr;
  fz_var(f);
  fz_try(c) { f = __real_pdf_load_function(c, ref, in, out); }
  fz_always(c) { vlpdf::end_function_load(); }
  fz_catch(c) { fz_rethrow(c); }
  // A function the store held allocates nothing and keeps its figure.
  if (f && vlpdf::allocations_made() != allocations)
    vlpdf::note_function_cost(c, f, vlpdf::function_tokens_read() - tokens_before, in, out);
  return f;
}

// Each evaluation, from a shading's samples or a colour conversion: one
// not made (stopped work, or past the bound) gives zeros, and the work it
// belongs to ends as stopped or damaged, so nothing drawn from them is kept.
void __wrap_pdf_eval_function(fz_context* c, pdf_function* f, const float* in, int inlen, float* out,
                              int outlen) {
  if (vlpdf::may_evaluate(c, f)) {
    __real_pdf_eval_function(c, f, in, inlen, out, outlen);
    return;
  }
  for (int i = 0; i < outlen; ++i) out[i] = 0;
}

pdf_token __wrap_pdf_lex(fz_context* c, fz_stream* f, pdf_lexbuf* buf) {
  if (vlpdf::g_uncounted_runs.load(std::memory_order_relaxed) != 0) [[unlikely]]
    vlpdf::count_read_token(c);
  return __real_pdf_lex(c, f, buf);
}
}

namespace vlpdf {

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

void FPDF_SetWorkPause(IFSDK_PAUSE* pause) { t_work_pause = pause; }

void* FPDF_NewWorkContext(void) {
  // Not through ctx(): a context of the shared ones would make their locks
  // real for every thread (share_locks).
  if (!library_started()) return nullptr;
  fz_locks_context locks = g_work_locks;
  locks.user = t_state.holds;  // FPDF_UseWorkContext names its user's
  fz_context* c = fz_new_context(&g_alloc, &locks, kWorkStore);
  if (c && !getenv("VL_PDFIUM_VERBOSE")) {
    fz_set_warning_callback(c, quiet, nullptr);
    fz_set_error_callback(c, quiet, nullptr);
  }
  return c;
}

void* FPDF_UseWorkContext(void* context) {
  fz_context* before = t_work;
  t_work = static_cast<fz_context*>(context);
  // One thread at a time uses a work context: its locks count into that
  // thread's holds from here on.
  if (t_work) t_work->locks.user = t_state.holds;
  return before;
}

void FPDF_DropWorkContext(void* context) {
  if (!context) return;
  if (t_work == context) t_work = nullptr;
  auto* c = static_cast<fz_context*>(context);
  c->locks.user = t_state.holds;  // dropped on this thread
  drop_kept_faces(c);
  fz_drop_context(c);
}

namespace {

// The store files an image's decoded pixels under the image itself, and
// looks for entries whose image nobody else holds only when an image's
// last outside reference goes through fz_drop_image. Images it drops
// itself (pdf_empty_store) go without that look, so their pixels stayed:
// 16 MB a rendered 300 dpi grey scan. A throwaway image dropped that way
// makes the store look now.
void reap_orphaned_pixels(fz_context* c) {
  fz_pixmap* pixels = nullptr;
  fz_var(pixels);
  fz_try(c) {
    pixels = fz_new_pixmap(c, nullptr, 1, 1, nullptr, 1);
    fz_image* image = fz_new_image_from_pixmap(c, pixels, nullptr);
    fz_keep_image_store_key(c, image);
    fz_drop_image(c, image);  // only the key's reference is left: the store looks
    fz_drop_image_store_key(c, image);
  }
  fz_always(c) { fz_drop_pixmap(c, pixels); }
  fz_catch(c) {}
}

}  // namespace

void FPDF_EmptyDocumentCache(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  fz_context* c = ctx();
  if (!d || !c || !d->pdf) return;
  fz_try(c) { pdf_empty_store(c, d->pdf); }
  fz_catch(c) {}
  reap_orphaned_pixels(c);
}

// MuPDF keeps every object it read, as read, for the document's life, and
// the page list keeps each page's dictionary once it was asked for: a
// search of every page of a 40,000-page file held 156 MiB at its end (2,000
// pages 18 MiB), most of it these, against 72 MiB for mutool's text of the
// same pages. Given up here, what a document holds of its objects between
// calls is what its open pages, its cache's fonts and images and its
// unchanged structure hold, whatever the pages read before. Objects MuPDF
// changed, or stream data it holds in memory, stay; so does everything of a
// document with changes of its own, which exist nowhere else. An object
// nothing holds (a count of one: its table's) is read again when next asked.
namespace {

// Objects of this many values or more stay: the structure every page reads
// through (a page tree node of 40,000 kids, the named destinations each
// link looks up) is built again at a cost of its size, and built again for
// each window of 50 pages it took the search of 40,000 pages from 28 to
// 84-94 s CPU. A page's own objects are far smaller; what stays is the
// few large objects the structure has, each kept once.
constexpr int kKeptFromValues = 1024;

// The values held within `obj` (itself included), counted up to `limit`.
int values_within(fz_context* c, pdf_obj* obj, int limit) {
  int count = 1;
  if (pdf_is_indirect(c, obj)) return count;
  if (pdf_is_array(c, obj)) {
    const int n = pdf_array_len(c, obj);
    for (int i = 0; i < n && count < limit; ++i) count += values_within(c, pdf_array_get(c, obj, i), limit - count);
  } else if (pdf_is_dict(c, obj)) {
    const int n = pdf_dict_len(c, obj);
    for (int i = 0; i < n && count < limit; ++i) count += 1 + values_within(c, pdf_dict_get_val(c, obj, i), limit - count);
  }
  return count;
}

bool large(fz_context* c, pdf_obj* obj) {
  bool kept = true;
  fz_try(c) { kept = values_within(c, obj, kKeptFromValues) >= kKeptFromValues; }
  fz_catch(c) { kept = true; }
  return kept;
}

}  // namespace

namespace {

// The store's drop function of a font (a pdf_font_desc), by which the store
// tells its fonts from the other values filed under an object.
fz_store_drop_fn* font_drop(fz_context* c) {
  static fz_store_drop_fn* const drop = [c]() -> fz_store_drop_fn* {
    fz_store_drop_fn* found = nullptr;
    fz_var(found);
    fz_try(c) {
      pdf_font_desc* font = pdf_new_font_desc(c);
      found = font->storable.drop;
      pdf_drop_font(c, font);
    }
    fz_catch(c) { found = nullptr; }
    return found;
  }();
  return drop;
}

// The store keeps a font it loaded for a page under the font's number
// until the store is full, and it counts a font by its tables, not by the
// face the font library made for it: a standard font not embedded costs
// about 48 KiB (heaptrack) and is counted at a few hundred bytes, so a
// search of 50,000 pages each naming its own font held 1.4 GB at its end.
// A font the window just searched loaded is taken out of the store here.
// One that the window after it loads again is shared by the pages on
// either side and is left there from then on, so that a font every page
// uses is loaded twice, not once a window; pages searched again later
// (another search) load theirs anew and let go of them again. `let_go`
// gathers the numbers let go of now; `before` is the last call's, sorted.
// Call inside fz_try.
void let_go_of_font(fz_context* c, Document* d, pdf_document* doc, int num, const pdf_xref_entry& entry,
                    const std::vector<int>& before, std::vector<int>& let_go) {
  fz_store_drop_fn* drop = font_drop(c);
  if (!drop || num <= 0 || !pdf_is_dict(c, entry.obj)) return;
  const auto at = static_cast<size_t>(num);
  if (at < d->fonts_kept.size() && d->fonts_kept[at]) return;
  // The store files what it loads from an object under a reference to it.
  pdf_obj* key = pdf_new_indirect(c, doc, num, entry.gen);
  void* held = nullptr;
  fz_var(held);
  fz_try(c) {
    held = pdf_find_item(c, drop, key);
    if (held) {
      if (std::binary_search(before.begin(), before.end(), num)) {
        if (d->fonts_kept.size() <= at) d->fonts_kept.resize(at + 1);
        d->fonts_kept[at] = true;
      } else {
        let_go.push_back(num);
        pdf_remove_item(c, drop, key);
      }
    }
  }
  fz_always(c) {
    pdf_drop_font(c, static_cast<pdf_font_desc*>(held));
    pdf_drop_obj(c, key);
  }
  fz_catch(c) { fz_rethrow(c); }
}

// The entry of object `num` in the document's own table; null for none.
pdf_xref_entry* entry_of(pdf_document* doc, int num) {
  for (int x = 0; x < doc->num_xref_sections; ++x)
    for (pdf_xref_subsec* sub = doc->xref_sections[x].subsec; sub; sub = sub->next)
      if (num >= sub->start && num < sub->start + sub->len) return &sub->table[num - sub->start];
  return nullptr;
}

}  // namespace

void FPDF_DropUnheldObjects(FPDF_DOCUMENT document) {
  Document* d = doc_of(document);
  fz_context* c = ctx();
  if (!d || !c || !d->pdf) return;
  pdf_document* doc = d->pdf;
  bool changed = true;
  fz_try(c) {
    changed = pdf_has_unsaved_changes(c, doc) || doc->num_incremental_sections > 0 || !d->queued.empty();
  }
  fz_catch(c) { changed = true; }
  if (changed) return;
  std::vector<int> built;
  const bool listed = objects_built_since(doc, built);
  // A page dictionary the page list alone holds (its count: the list's and
  // the table's) goes with the rest; the list finds it again by number.
  for (PageSlot& s : d->pages)
    if (s.obj && s.num > 0 && pdf_obj_refs(c, s.obj) == 2 && !pdf_obj_is_dirty(c, s.obj)) {
      pdf_drop_obj(c, s.obj);
      s.obj = nullptr;
    }
  std::vector<int> fonts_before;
  fonts_before.swap(d->fonts_let_go);
  std::vector<int>& fonts_now = d->fonts_let_go;
  auto let_go = [&](pdf_xref_entry& entry, int num) {
    if (!entry.obj || entry.stm_buf) return;
    fz_try(c) { let_go_of_font(c, d, doc, num, entry, fonts_before, fonts_now); }
    fz_catch(c) {}
    if (pdf_obj_refs(c, entry.obj) == 1 && !pdf_obj_is_dirty(c, entry.obj) && !large(c, entry.obj)) {
      pdf_drop_obj(c, entry.obj);
      entry.obj = nullptr;
    }
  };
  if (listed) {
    // Only objects built since the last call, and those something still
    // held at its end (an open page's), can be here and held by nothing
    // now; an object built twice is looked at twice, harmlessly.
    std::vector<int> held_over;
    held_over.swap(d->objects_held_over);
    built.insert(built.end(), held_over.begin(), held_over.end());
    held_over.clear();
    for (int num : built) {
      pdf_xref_entry* entry = entry_of(doc, num);
      if (!entry) continue;
      let_go(*entry, num);
      // Looked at again next time, unless it stays for its size.
      if (entry->obj && !entry->stm_buf && pdf_obj_refs(c, entry->obj) > 1) held_over.push_back(num);
    }
    std::sort(held_over.begin(), held_over.end());
    held_over.erase(std::unique(held_over.begin(), held_over.end()), held_over.end());
    d->objects_held_over = std::move(held_over);
    std::sort(fonts_now.begin(), fonts_now.end());
    return;
  }
  d->objects_held_over.clear();
  for (int x = 0; x < doc->num_xref_sections; ++x)
    for (pdf_xref_subsec* sub = doc->xref_sections[x].subsec; sub; sub = sub->next)
      for (int e = 0; e < sub->len; ++e) let_go(sub->table[e], sub->start + e);
  std::sort(fonts_now.begin(), fonts_now.end());
}

size_t FPDF_GetLastPagePeakBytes(void) { return t_state.page.last_peak; }

size_t FPDF_GetHeldBytes(void) {
  size_t held = 0;
  std::lock_guard guard(g_accounts_lock);
  for (const Account* a : all_accounts()) held += a->held.load(std::memory_order_relaxed);
  return held;
}
