/*
 * Turns error records into text and JSON. The code table comes from the same list as the enum, so
 * an enumerator's value is its index there. Both errno formatters share one message lookup, and
 * name_pages fills the page fields that error_to_json writes out.
 */
#include "core/base/error.hpp"

#include <cstdio>
#include <cstring>

namespace vl {

namespace {
constexpr std::string_view code_texts[error_code_count] = {
#define VL_ERROR_CODE(name) #name,
#include "core/base/error_codes.inc"
#undef VL_ERROR_CODE
};
}  // namespace

std::string_view error_code_text(ErrorCode code) {
  auto index = static_cast<unsigned>(code);
  // A value outside the list reads as "internal" instead of indexing past the table.
  return index < error_code_count ? code_texts[index] : "internal";
}

namespace {
std::string system_message(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}
}  // namespace

std::string io_error_text(int err) {
  return system_message(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(std::string_view context, int err) {
  std::string message = system_message(err);
  // Ten characters and the terminator fit: err 2 gives 0x00000002.
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(err));
  std::string text(context);
  text += ": ";
  text += message;
  text += " (";
  text += number;
  text += ")";
  return text;
}

Json error_to_json(const CommandError& error) {
  Json object = Json::object();
  object["code"] = std::string(error_code_text(error.code));
  object["detail"] = error.detail;
  if (error.page) object["page"] = *error.page;
  // These three members appear together or not at all, so a false others_save is written only when
  // pages are named.
  if (!error.pages.empty()) {
    Json runs = Json::array();
    for (const PageRun& run : error.pages) runs.push_back(Json::array({run.first, run.last}));
    object["pages"] = std::move(runs);
    object["pages_named"] = error.pages_named;
    object["others_save"] = error.others_save;
  }
  return object;
}

void name_pages(CommandError& error, const std::vector<std::uint32_t>& pages, bool others_save) {
  error.pages.clear();
  error.page.reset();
  // Counted before the loop, which may stop early.
  error.pages_named = static_cast<std::uint32_t>(pages.size());
  error.others_save = others_save;
  if (pages.empty()) return;
  error.page = pages.front();
  for (const std::uint32_t p : pages) {
    // Pages 3, 4, 5, 9 become runs {3,5} and {9,9}. With the list full, a page that extends the
    // last run still counts; the first that would open another run ends the loop.
    if (!error.pages.empty() && error.pages.back().last + 1 == p)
      error.pages.back().last = p;
    else if (error.pages.size() < kNamedPageRuns)
      error.pages.push_back({p, p});
    else
      break;
  }
}

}  // namespace vl
