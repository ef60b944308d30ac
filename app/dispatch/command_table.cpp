/*
 * Fills and searches the command map: each add function leaves the other kind's function empty, so
 * an entry's `runs` value decides which of the two may be called.
 */
#include "app/dispatch/command_table.hpp"

#include <cstdio>
#include <cstdlib>

namespace vl {

void CommandTable::add_main(std::string name, MainCommand command, bool takes_window) {
  add({std::move(name), Runs::main, takes_window, std::move(command), {}});
}

void CommandTable::add_task(std::string name, TaskCommand command, bool takes_window) {
  add({std::move(name), Runs::task, takes_window, {}, std::move(command)});
}

void CommandTable::add(CommandEntry entry) {
  // Copied first, because the entry is moved away in the emplace call and the message below still
  // needs the name.
  std::string name = entry.name;
  if (!entries_.emplace(name, std::move(entry)).second) {
    // Two groups claiming one name is a build mistake, found at start-up.
    std::fprintf(stderr, "vellora: command %s registered twice\n", name.c_str());
    std::abort();
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace vl
