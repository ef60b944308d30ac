// The start-up timing log: every timing mark so far, written once per run to
// the .json file VLRA_TIMING_LOG names.
#include <cmath>
#include <filesystem>

#include "app/commands/engine_commands.hpp"
#include "app/state/app_state.hpp"
#include "core/base/atomic_write.hpp"

namespace vl {

namespace {

// Looks at the last path component alone and ignores case: "/tmp/t.JSON" passes, while
// "/tmp/.json" fails because a leading dot starts a name, not an extension.
bool names_a_json_file(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::string extension = name.extension().string();  // empty for ".json" alone
  if (extension.size() != 5) return false;
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".json";
}

}  // namespace

void write_timing_log(AppState& state) {
  if (!state.timing_log) return;
  // Held until return, and the flag is set before the work, so a later call stops here even if the
  // first one refused the name or failed to write.
  auto written = state.timing_log_written.lock();
  if (*written) return;
  *written = true;
  std::vector<TimingMark> marks;
  if (state.engine.engine) marks = timing_marks(*state.engine.engine);
  Json log = Json::array();
  for (const auto& mark : marks) {
    Json item = Json::object();
    // JSON has no NaN or infinity; such a mark keeps its name with a null time.
    item["ms"] = std::isfinite(mark.ms) ? Json(mark.ms) : Json(nullptr);
    item["name"] = mark.name;
    log.push_back(std::move(item));
  }
  const std::filesystem::path path(*state.timing_log);
  if (!names_a_json_file(path)) return;
  const std::string text = log.dump(2);
  (void)atomic_write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vl
