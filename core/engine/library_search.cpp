#include "core/engine/library_search.hpp"

#include <dlfcn.h>

namespace vl {

namespace {

// A plain array, never destroyed: the engine thread is detached and may
// still be binding the library while the process exits and runs static
// destructors (a vector here was freed under a binding thread at exit).
constexpr const char* function_names[] = {
#define VL_PDFIUM_FN(name) #name,
#include "core/engine/pdfium_names.inc"
#undef VL_PDFIUM_FN
};

}  // namespace

std::span<const char* const> pdfium_function_names() { return function_names; }

std::expected<BoundLibrary, std::string> find_pdfium(
    const std::vector<std::filesystem::path>& dirs) {
  std::string failures;
  auto add_failure = [&](const std::string& text) {
    if (!failures.empty()) failures += "; ";
    failures += text;
  };
  for (const auto& dir : dirs) {
    const std::filesystem::path candidate = dir / pdfium_library_name;
    const std::string shown = candidate.string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec) || ec) {
      add_failure(shown + " (not found)");
      continue;
    }
    dlerror();
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      add_failure(shown + " (cannot be loaded: " + (why ? why : "unknown error") + ")");
      continue;
    }
    BoundLibrary bound{handle, {}, candidate};
    const char* missing = nullptr;
    for (const char* name : pdfium_function_names()) {
      void* symbol = dlsym(handle, name);
      if (!symbol) {
        missing = name;
        break;
      }
      bound.symbols.push_back(symbol);
    }
    if (missing) {
      dlclose(handle);
      add_failure(shown + " (missing function " + missing + ")");
      continue;
    }
    return bound;
  }
  return std::unexpected(failures);
}

}  // namespace vl
