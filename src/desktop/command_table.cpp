/*
 * Keeps command names in a map ordered by name; add and unsupported both go through put and differ
 * only in the supported flag. find hands out a pointer into the map, which later insertions do not
 * invalidate.
 */
#include "desktop/command_table.hpp"

namespace desktop {

void CommandTable::put(std::span<const std::string_view> names, const Handler& handler,
                       bool supported) {
  // try_emplace leaves an existing entry untouched, so the first registration of a name wins,
  // whether add or unsupported made it.
  for (std::string_view name : names)
    entries_.try_emplace(std::string(name), Entry{handler, supported});
}

void CommandTable::add(std::span<const std::string_view> names, Handler family) {
  put(names, family, true);
}

void CommandTable::unsupported(std::span<const std::string_view> names, Handler refusal) {
  put(names, refusal, false);
}

const CommandTable::Entry* CommandTable::find(std::string_view command) const {
  auto it = entries_.find(command);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

std::vector<std::string> CommandTable::unsupported_names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_)
    if (!entry.supported) out.push_back(name);
  return out;
}

}  // namespace desktop
