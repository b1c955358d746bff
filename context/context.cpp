/*
 * Assembles the desktop context: app config and package metadata, the embedded icon and asset
 * table, and an access rule that grants every listed command to the named windows, for both local
 * pages and remote origins matching one pattern.
 */
#include "context/context.hpp"

#include <array>

#include "assets/embedded.hpp"
#include "context/commands.hpp"
#include "context/remote_pattern.hpp"
#include "desktop/names.hpp"

namespace context {

namespace {

constexpr std::array<std::string_view, 2> calling_windows = {"main", "startup-error"};

}  // namespace

Result<desktop::Context> build(desktop::AssetTable table) {
  desktop::Context c;
  c.config.product_name = product_name;
  c.config.version = version;
  c.config.identifier = identifier;
  c.assets = std::move(table);
  c.icon_rgba = assets::icon_rgba();
  c.icon_width = static_cast<int>(assets::icon_side);
  c.icon_height = static_cast<int>(assets::icon_side);

  // The version string must parse as a semantic version, or build returns that parse error and no
  // context.
  auto semver = desktop::SemVer::parse(version);
  if (!semver) return fail(semver.error());
  c.package.name = product_name;
  c.package.version = *semver;
  c.package.authors = "";
  c.package.description = "Desktop graphical user interface of the Ferrow agent";
  c.package.package_name = package_name;

  desktop::AccessRule& rule = c.access;
  rule.permissions = {
      {"allow-notify-question", {"notify_question"}, {}},
      {"deny-notify-question", {}, {"notify_question"}},
  };
  rule.app_defines_permissions = true;

  auto matcher = compile_remote_pattern(remote_pattern);
  if (!matcher) return fail(matcher.error());
  std::vector<std::string> windows;
  for (std::string_view label : calling_windows) {
    // A bad label stops the build with an error naming it, before any command grant is made.
    if (!desktop::valid_name(label)) return fail("invalid window label: " + std::string(label));
    windows.emplace_back(label);
  }
  // Each command gets two grants over the same window list: a local one, and a remote one that
  // carries the pattern together with its compiled matcher.
  for (std::string_view command : granted_commands()) {
    desktop::Grant local;
    local.source = desktop::Grant::Source::local;
    local.windows = windows;
    desktop::Grant remote;
    remote.source = desktop::Grant::Source::remote;
    remote.remote_pattern = remote_pattern;
    remote.remote_matches = *matcher;
    remote.windows = windows;
    rule.commands.emplace(std::string(command), std::vector<desktop::Grant>{local, remote});
  }
  return c;
}

}  // namespace context
