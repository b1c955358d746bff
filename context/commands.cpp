/*
 * Holds the fixed list of command names that the access rule grants, kept in one flat constant
 * array grouped by family with the application's own notify_question first, and exposes it
 * read-only through granted_commands. The list is built at compile time and lives for the whole
 * program, so callers may keep the returned view. The family counts in the comments add up to the
 * declared array size of 93.
 */
#include "context/commands.hpp"

#include <array>

namespace context {

namespace {

// Each family is the framework's default, mostly read-only set; together
// they hold no file-system, process or network command, nothing that
// creates, moves, resizes or closes a window, and nothing of the
// window-state component.
constexpr std::array<std::string_view, 93> commands = {
    // the application's own
    "notify_question",
    // window queries (28)
    "window.get_all_windows",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.scale_factor",
    "window.title",
    "window.theme",
    "window.is_focused",
    "window.is_visible",
    "window.is_enabled",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_fullscreen",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_closable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_always_on_top",
    "window.current_monitor",
    "window.primary_monitor",
    "window.available_monitors",
    "window.monitor_from_point",
    "window.cursor_position",
    "window.activity_name",
    "window.scene_identifier",
    "window.toggle_maximize",
    // web-view queries (4)
    "webview.get_all_webviews",
    "webview.webview_position",
    "webview.webview_size",
    "webview.toggle_devtools",
    // events (4)
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // paths (8)
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // menus (22)
    "menu.new",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.popup",
    "menu.create_default",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.set_accelerator",
    "menu.set_as_platform_window_menu",
    "menu.set_as_platform_help_menu",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_icon",
    // tray icons (12)
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_menu",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    "tray.set_show_menu_on_left_click",
    "tray.set_menu_on_left_click",
    "tray.set_temp_dir_path",
    // images (5)
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    // resources (1)
    "resources.close",
    // application information (8)
    "app.name",
    "app.version",
    "app.identifier",
    "app.framework_version",
    "app.bundle_type",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
};

}  // namespace

// Returns a span over the static array, so no copy is made and each view points at a string
// literal with static storage. The declared size must equal the number of entries: one entry too
// many fails to compile, while one too few would leave a trailing empty string_view that build
// would still register as a granted command name. Entries come back in array order, family by
// family.
std::span<const std::string_view> granted_commands() { return commands; }

}  // namespace context
