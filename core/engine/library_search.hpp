// Finding and binding the page library: the first directory whose
// libpdfium.so loads and exports every bound name wins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <vector>

namespace vl {

inline constexpr const char* pdfium_library_name = "libpdfium.so";

struct BoundLibrary {
  void* handle = nullptr;       // dlopen handle, kept for the life of the process
  std::vector<void*> symbols;   // in the order of pdfium_names.inc
  std::filesystem::path path;
};

// The names bound, in order.
std::span<const char* const> pdfium_function_names();

// Tries each directory in order. The failure text names every candidate with
// its reason, joined with "; " (empty for no directories).
std::expected<BoundLibrary, std::string> find_pdfium(
    const std::vector<std::filesystem::path>& dirs);

}  // namespace vl
