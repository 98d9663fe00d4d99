// What the card folder offers that needs no host of its own: the walk below a folder, made
// of entries() and folder() alone.
#include "platform/card_root.hpp"

#include <optional>

#include "platform/errors.hpp"

namespace tess::platform {

namespace {

void walk_in(
    const CardFolder& folder, const std::string& prefix,
    const std::function<bool(const CardFolder&, const std::string&, const CardEntry&)>& visit) {
  for (const CardEntry& e : folder.entries()) {
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    const bool enter = visit(folder, rel, e);
    if (!enter || e.kind != EntryKind::folder || e.other_fs) continue;
    std::optional<CardFolder> inner;
    try {
      inner.emplace(folder.folder(e.name));
    } catch (const Error&) {
      continue;  // gone, swapped for a link, or unreadable: passed over
    }
    walk_in(*inner, rel, visit);
  }
}

}  // namespace

void walk_card(
    const CardFolder& folder,
    const std::function<bool(const CardFolder&, const std::string&, const CardEntry&)>& visit) {
  walk_in(folder, "", visit);
}

}  // namespace tess::platform
