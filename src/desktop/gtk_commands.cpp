// The framework's own commands, answered from GTK and WebKit on the main
// thread. The access rule has already admitted the call.

#include "desktop/gtk_commands.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <vector>

#include "desktop/call_args.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
using Outcome = Result<json::Value>;
using Impl = GtkApp::Impl;

// Builds the {"x", "y"} object that every position answer in this file uses. Callers pass values
// already multiplied by the window's scale factor.
json::Value position(int x, int y) { return json::Object{{"x", x}, {"y", y}}; }
json::Value size(int w, int h) { return json::Object{{"width", w}, {"height", h}}; }

// Collects every key of a command map so the whole map can be registered under one handler. The
// views refer to the string literals held as keys in the static maps, so they stay valid after
// this call returns.
template <class Map>
std::vector<std::string_view> keys(const Map& map) {
  std::vector<std::string_view> out;
  for (const auto& [name, op] : map) out.push_back(name);
  return out;
}

// Same as keys, but keeps only the entries whose `supported` flag equals `supported`. Registration
// calls it once with true for working commands and once with false for those answered as not
// supported.
template <class Map>
std::vector<std::string_view> keys_where(const Map& map, bool supported) {
  std::vector<std::string_view> out;
  for (const auto& [name, op] : map)
    if (op.supported == supported) out.push_back(name);
  return out;
}

// ---- windows and web views ----

// What every window query may look at, read once per call.
struct WindowQuery {
  // The query works on the shell's own state, so the app must outlive every call that is answered
  // through it.
  Impl& impl;
  const Call& call;
  // The fields below keep their defaults when the op does not need a window: null handles and a
  // scale of 1.
  WindowRec* rec;  // null for the queries that list windows
  GtkWindow* win = nullptr;
  GdkWindow* gdk = nullptr;
  // Zero when the widget has no GdkWindow yet, so every state-bit query then answers false.
  GdkWindowState state = GdkWindowState(0);
  int scale = 1;
  GdkDisplay* display = nullptr;
};

// `run` answers the command. `needs_window` false means it is run with no window looked up.
// `supported` false means the command is registered as unsupported but still routed here.
struct WindowOp {
  Outcome (*run)(const WindowQuery&);
  bool needs_window = true;
  bool supported = true;
};

// The message names the command the page called, so one function serves every refused command.
Outcome not_on_this_platform(const WindowQuery& q) {
  return fail(q.call.command + " is not supported on this platform");
}

// Gives JSON null for a missing monitor and a null name when the model is unknown. Monitor
// coordinates are passed through as GDK reports them, without the window scale that the window
// queries apply.
json::Value monitor(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  return json::Object{
      {"name", model ? json::Value(model) : json::Value()},
      {"position", position(geo.x, geo.y)},
      {"size", size(geo.width, geo.height)},
      {"workArea", json::Object{{"position", position(work.x, work.y)},
                                {"size", size(work.width, work.height)}}},
      {"scaleFactor", gdk_monitor_get_scale_factor(m)},
  };
}

// Lists the labels in the map's sorted key order. Each window holds one web view, so this also
// answers the web-view listing.
Outcome all_windows(const WindowQuery& q) {
  json::Array out;
  for (auto& [name, rec] : q.impl.windows) out.emplace_back(name);
  return json::Value(std::move(out));
}

// Wraps a GTK boolean as a JSON boolean; any nonzero gboolean becomes true.
Outcome flag(bool value) { return json::Value(value); }

// Inner position is the client area's origin on screen. Outer position is the top-left corner of
// the frame, including decorations. A window with no GdkWindow yet falls back to the position GTK
// holds for it. Values are multiplied by scale; for example, an origin of (100, 50) at scale 2
// answers (200, 100).
Outcome outer_or_inner_position(const WindowQuery& q, bool inner) {
  int x = 0, y = 0;
  if (q.gdk && inner) {
    gdk_window_get_origin(q.gdk, &x, &y);
  } else if (q.gdk) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(q.gdk, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(q.win, &x, &y);
  }
  return position(x * q.scale, y * q.scale);
}

// Built once on first use. Entries given only a function take the defaults: they need a window and
// are supported.
const std::map<std::string_view, WindowOp>& window_ops() {
  static const std::map<std::string_view, WindowOp> ops = {
      {"window.get_all_windows", {all_windows, false}},
      {"window.inner_position",
       {[](const WindowQuery& q) { return outer_or_inner_position(q, true); }}},
      {"window.outer_position",
       {[](const WindowQuery& q) { return outer_or_inner_position(q, false); }}},
      {"window.inner_size", {[](const WindowQuery& q) -> Outcome {
         // Measures the GtkWindow widget's allocation, not the web view's, and scales it to device
         // pixels.
         int w = gtk_widget_get_allocated_width(q.rec->window);
         int h = gtk_widget_get_allocated_height(q.rec->window);
         return size(w * q.scale, h * q.scale);
       }}},
      {"window.outer_size", {[](const WindowQuery& q) -> Outcome {
         // With no GdkWindow the frame stays zeroed, so the answer is 0 by 0.
         GdkRectangle frame{};
         if (q.gdk) gdk_window_get_frame_extents(q.gdk, &frame);
         return size(frame.width * q.scale, frame.height * q.scale);
       }}},
      {"window.scale_factor",
       {[](const WindowQuery& q) -> Outcome { return json::Value(static_cast<double>(q.scale)); }}},
      {"window.title", {[](const WindowQuery& q) -> Outcome {
         // A window without a title answers an empty string, never null.
         const char* t = gtk_window_get_title(q.win);
         return json::Value(t ? t : "");
       }}},
      {"window.theme", {[](const WindowQuery&) -> Outcome {
         // Reads the process-wide GTK preference, so every window gives the same answer whatever
         // label was named.
         gboolean dark = FALSE;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                      nullptr);
         return json::Value(dark ? "dark" : "light");
       }}},
      {"window.is_focused",
       {[](const WindowQuery& q) { return flag(gtk_window_is_active(q.win)); }}},
      {"window.is_visible",
       {[](const WindowQuery& q) { return flag(gtk_widget_get_visible(q.rec->window)); }}},
      {"window.is_enabled",
       {[](const WindowQuery& q) { return flag(gtk_widget_get_sensitive(q.rec->window)); }}},
      {"window.is_minimized",
       {[](const WindowQuery& q) { return flag((q.state & GDK_WINDOW_STATE_ICONIFIED) != 0); }}},
      {"window.is_maximized",
       {[](const WindowQuery& q) { return flag(gtk_window_is_maximized(q.win)); }}},
      {"window.is_fullscreen",
       {[](const WindowQuery& q) { return flag((q.state & GDK_WINDOW_STATE_FULLSCREEN) != 0); }}},
      {"window.is_decorated",
       {[](const WindowQuery& q) { return flag(gtk_window_get_decorated(q.win)); }}},
      {"window.is_resizable",
       {[](const WindowQuery& q) { return flag(gtk_window_get_resizable(q.win)); }}},
      {"window.is_maximizable",
       {[](const WindowQuery& q) { return flag(gtk_window_get_resizable(q.win)); }}},
      {"window.is_closable",
       {[](const WindowQuery& q) { return flag(gtk_window_get_deletable(q.win)); }}},
      {"window.is_minimizable", {[](const WindowQuery&) { return flag(true); }}},
      {"window.is_always_on_top",
       {[](const WindowQuery& q) { return flag((q.state & GDK_WINDOW_STATE_ABOVE) != 0); }}},
      {"window.current_monitor", {[](const WindowQuery& q) -> Outcome {
         // Null until the window has a GdkWindow to place on a monitor.
         return q.gdk ? monitor(gdk_display_get_monitor_at_window(q.display, q.gdk))
                      : json::Value();
       }}},
      {"window.primary_monitor", {[](const WindowQuery& q) -> Outcome {
         // When no monitor is marked primary, the first monitor stands in. With no monitors at all
         // the answer is null.
         GdkMonitor* m = gdk_display_get_primary_monitor(q.display);
         if (m == nullptr && gdk_display_get_n_monitors(q.display) > 0)
           m = gdk_display_get_monitor(q.display, 0);
         return monitor(m);
       }}},
      {"window.available_monitors", {[](const WindowQuery& q) -> Outcome {
         json::Array out;
         for (int i = 0; i < gdk_display_get_n_monitors(q.display); ++i)
           out.push_back(monitor(gdk_display_get_monitor(q.display, i)));
         return json::Value(std::move(out));
       }}},
      {"window.monitor_from_point", {[](const WindowQuery& q) -> Outcome {
         // The page gives device pixels, and GDK wants logical ones, so both are divided by the
         // scale and truncated. For example, (3001, 400) at scale 2 looks up (1500, 200).
         auto x = integer_arg(q.call, "x");
         auto y = integer_arg(q.call, "y");
         // Only the first failing argument's error is reported; x is checked before y.
         if (!x || !y) return fail(!x ? x.error() : y.error());
         return monitor(gdk_display_get_monitor_at_point(q.display, static_cast<int>(*x / q.scale),
                                                         static_cast<int>(*y / q.scale)));
       }}},
      {"window.cursor_position", {[](const WindowQuery& q) -> Outcome {
         // With no seat or pointer device, the answer is (0, 0). The position is scaled by the
         // calling window's factor, not by the factor of the monitor under the pointer.
         GdkSeat* seat = gdk_display_get_default_seat(q.display);
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         int x = 0, y = 0;
         if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
         return position(x * q.scale, y * q.scale);
       }}},
      {"window.activity_name", {not_on_this_platform, true, false}},
      {"window.scene_identifier", {not_on_this_platform, true, false}},
      {"window.toggle_maximize", {[](const WindowQuery& q) -> Outcome {
         // A window that is not resizable is left as it is, and the call still succeeds with null,
         // matching is_maximizable answering from the resizable flag.
         if (gtk_window_get_resizable(q.win)) {
           if (gtk_window_is_maximized(q.win))
             gtk_window_unmaximize(q.win);
           else
             gtk_window_maximize(q.win);
         }
         return json::Value();
       }}},
  };
  return ops;
}

const std::map<std::string_view, WindowOp>& webview_ops() {
  static const std::map<std::string_view, WindowOp> ops = {
      {"webview.get_all_webviews", {all_windows, false}},
      {"webview.webview_position", {[](const WindowQuery& q) -> Outcome {
         // The view's GTK allocation, relative to where its parent places it, scaled to device
         // pixels.
         GtkAllocation a{};
         gtk_widget_get_allocation(GTK_WIDGET(q.rec->view), &a);
         return position(a.x * q.scale, a.y * q.scale);
       }}},
      {"webview.webview_size", {[](const WindowQuery& q) -> Outcome {
         GtkAllocation a{};
         gtk_widget_get_allocation(GTK_WIDGET(q.rec->view), &a);
         return size(a.width * q.scale, a.height * q.scale);
       }}},
      {"webview.toggle_devtools", {[](const WindowQuery& q) -> Outcome {
         // Developer extras are switched on before the inspector is used, and they stay on after
         // it closes. The inspector counts as open while it has a web view of its own.
         webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(q.rec->view),
                                                     TRUE);
         WebKitWebInspector* inspector = webkit_web_view_get_inspector(q.rec->view);
         if (webkit_web_inspector_get_web_view(inspector) != nullptr)
           webkit_web_inspector_close(inspector);
         else
           webkit_web_inspector_show(inspector);
         return json::Value();
       }}},
  };
  return ops;
}

// Windows and web views: the calling window unless the page names another.
Outcome window_family(const std::map<std::string_view, WindowOp>& ops, Impl& impl,
                      const Call& call) {
  // The window that made the call is the default. A `label` argument, when present, must be a
  // string and selects another window.
  std::string label = call.window;
  if (const json::Value* l = call.args.find("label")) {
    if (!l->is_string()) return bad_args(call, "`label` must be a string");
    label = *l->as_string();
  }
  // Every command routed here was registered from the keys of this same map, so the lookup finds
  // it.
  const WindowOp& op = ops.at(call.command);
  // Listing queries run with a null window record and no display.
  if (!op.needs_window) return op.run(WindowQuery{impl, call, nullptr});
  WindowRec* rec = impl.find(label);
  // Uses the label actually asked for, which may be the caller's own.
  if (rec == nullptr) return fail("no window labelled \"" + label + "\"");
  WindowQuery q{impl, call, rec};
  q.win = GTK_WINDOW(rec->window);
  // Null before the window is realized; the ops test for it before using GDK calls on it.
  q.gdk = gtk_widget_get_window(rec->window);
  q.state = q.gdk ? gdk_window_get_state(q.gdk) : GdkWindowState(0);
  // The factor of this window's widget, used to turn GTK's logical units into device pixels in
  // every answer.
  q.scale = gtk_widget_get_scale_factor(rec->window);
  q.display = gtk_widget_get_display(rec->window);
  return op.run(q);
}

// ---- paths ----

std::optional<fs::path> special_dir(GUserDirectory d) {
  // The XDG user directory may be unset; that yields nullopt, which callers report as not known
  // here.
  const char* p = g_get_user_special_dir(d);
  if (p == nullptr) return std::nullopt;
  return fs::path(p);
}

// nullopt: the name is no directory's; an empty inner value: not known here.
std::optional<std::optional<fs::path>> directory(Impl& impl, const std::string& dir) {
  // The app's identifier is the folder name under the per-user bases for the app* kinds.
  const fs::path id = impl.builder.context.config.identifier;
  // "data" and "localData" both resolve to the same user data directory here.
  static const std::map<std::string_view, const char* (*)()> plain = {
      {"home", g_get_home_dir},           {"config", g_get_user_config_dir},
      {"data", g_get_user_data_dir},      {"localData", g_get_user_data_dir},
      {"cache", g_get_user_cache_dir},    {"temp", g_get_tmp_dir},
      {"runtime", g_get_user_runtime_dir}};
  static const std::map<std::string_view, GUserDirectory> special = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},    {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD},  {"audio", G_USER_DIRECTORY_MUSIC},
      {"picture", G_USER_DIRECTORY_PICTURES},   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS}};
  if (auto it = plain.find(dir); it != plain.end()) return fs::path(it->second());
  if (auto it = special.find(dir); it != special.end()) return special_dir(it->second);
  // For example, the identifier "notes" gives the user config directory followed by "notes".
  if (dir == "appConfig") return fs::path(g_get_user_config_dir()) / id;
  if (dir == "appData" || dir == "appLocalData") return fs::path(g_get_user_data_dir()) / id;
  if (dir == "appCache") return fs::path(g_get_user_cache_dir()) / id;
  // Logs sit under the app's data folder in a "logs" subfolder, not under the cache or state
  // directories.
  if (dir == "appLog") return fs::path(g_get_user_data_dir()) / id / "logs";
  // A failing resource_dir becomes "not known here"; its own error text is dropped.
  if (dir == "resource") {
    auto r = impl.resource_dir();
    if (!r) return std::optional<fs::path>();
    return std::optional<fs::path>(*r);
  }
  return std::nullopt;
}

// An unknown kind is the page's mistake and gets a bad-arguments error. A known kind this system
// cannot locate gets a plain failure. An optional `path` is joined with std::filesystem rules, so
// an absolute `path` replaces the base. The result is lexically normalized; for example, "a/../b"
// under "/home/u" gives "/home/u/b".
Outcome resolve_directory(Impl& impl, const Call& call) {
  auto dir = string_arg(call, "directory");
  if (!dir) return fail(dir.error());
  auto base = directory(impl, *dir);
  if (!base) return bad_args(call, "unknown directory \"" + *dir + "\"");
  if (!*base) return fail("the " + *dir + " directory is not known here");
  fs::path out = **base;
  if (const json::Value* rel = call.args.find("path")) {
    if (!rel->is_string()) return bad_args(call, "`path` must be a string");
    out /= rel->as_string()->view();
  }
  return json::Value(out.lexically_normal().string());
}

// "path.resolve" starts from the working directory. If that cannot be read, the path starts empty.
// Each element is appended in order, and an absolute element restarts the path. The result is
// normalized.
Outcome join_paths(const Call& call, bool from_current) {
  const json::Value* parts = call.args.find("paths");
  if (parts == nullptr || !parts->is_array())
    return bad_args(call, "`paths` must be an array of strings");
  fs::path out;
  if (from_current) {
    std::error_code ec;
    out = fs::current_path(ec);
  }
  for (const json::Value& p : *parts->as_array()) {
    if (!p.is_string()) return bad_args(call, "`paths` must be an array of strings");
    out /= p.as_string()->view();
  }
  std::string text = out.lexically_normal().string();
  // Drops the trailing separator normalization keeps, so ["a/"] gives "a", while the root "/"
  // stays whole. An empty result answers ".".
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return json::Value(text.empty() ? "." : text);
}

using PathOp = Outcome (*)(const Call&, const fs::path&, const std::string&);

// Each op receives the call, the parsed path and the original text, which is used in error
// messages.
const std::map<std::string_view, PathOp>& path_ops() {
  static const std::map<std::string_view, PathOp> ops = {
      {"path.normalize",
       [](const Call&, const fs::path& p, const std::string&) -> Outcome {
         // An empty input normalizes to an empty path, which is answered as ".".
         std::string text = p.lexically_normal().string();
         return json::Value(text.empty() ? "." : text);
       }},
      {"path.dirname",
       [](const Call&, const fs::path& p, const std::string& text) -> Outcome {
         // A trailing separator leaves no filename, so that level is dropped first: "/a/b/" and
         // "/a/b" both give "/a". A bare name such as "a" has no parent and fails.
         fs::path trimmed = p.has_filename() ? p : p.parent_path();
         if (!trimmed.has_parent_path()) return fail("path " + text + " has no parent");
         return json::Value(trimmed.parent_path().string());
       }},
      {"path.extname",
       [](const Call&, const fs::path& p, const std::string& text) -> Outcome {
         // The extension includes its dot, which is cut off, so "x.tar.gz" gives "gz". A dotfile
         // such as ".bashrc" has no extension and fails.
         std::string ext = p.extension().string();
         if (ext.empty()) return fail("path " + text + " has no extension");
         return json::Value(ext.substr(1));
       }},
      {"path.basename",
       [](const Call& call, const fs::path& p, const std::string&) -> Outcome {
         // A trailing separator is handled as in dirname. `ext` is removed only when it is a
         // string that ends the name; for example, "/a/b.txt" with ".txt" gives "b". Any other
         // `ext` is ignored.
         std::string name = (p.has_filename() ? p : p.parent_path()).filename().string();
         if (const json::Value* ext = call.args.find("ext");
             ext && ext->is_string() && name.ends_with(*ext->as_string()))
           name.resize(name.size() - ext->as_string()->size());
         return json::Value(name);
       }},
      {"path.is_absolute",
       [](const Call&, const fs::path& p, const std::string&) -> Outcome {
         return json::Value(p.is_absolute());
       }},
  };
  return ops;
}

// These commands do not take the single `path` string that the path_ops commands share.
constexpr std::array<std::string_view, 3> path_list_commands = {"path.resolve_directory",
                                                                "path.resolve", "path.join"};

// Dispatches on the command name. Everything not listed here is looked up in path_ops.
Outcome path_family(Impl& impl, const Call& call) {
  if (call.command == "path.resolve_directory") return resolve_directory(impl, call);
  if (call.command == "path.resolve" || call.command == "path.join")
    return join_paths(call, call.command == "path.resolve");
  // Every path_ops command needs a string `path` before it runs.
  auto path = string_arg(call, "path");
  if (!path) return fail(path.error());
  return path_ops().at(call.command)(call, fs::path(*path), *path);
}

// ---- images and resources ----

// An image is held and answered whole, pixel by pixel: beyond this it would
// take more than any page's arguments may carry, and a small compressed file
// could make the shell hold gigabytes.
constexpr std::int64_t max_image_pixels = 1024 * 1024;

// The product is taken in 64 bits. Sizes of zero or below are not counted as too large here. For
// example, 2048 by 512 is exactly the limit and passes, while 2048 by 513 is refused.
bool image_too_large(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width * height > max_image_pixels;
}

Outcome image_too_large_error() {
  return fail("cannot read the image: it has more than " + std::to_string(max_image_pixels) +
              " pixels");
}

// gdk_pixbuf_add_alpha gives a new pixbuf with four channels, which this function owns. Rows are
// copied without their padding, because the rowstride may exceed width * 4. The result is packed
// as width * height * 4 bytes.
Image from_pixbuf(GdkPixbuf* pixbuf) {
  auto rgba = GPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  Image image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  for (int y = 0; y < image.height; ++y)
    image.rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(y) * stride),
                      static_cast<std::size_t>(image.width) * 4);
  return image;
}

// Accepts only an array of unsigned integers from 0 to 255, one byte each. Anything else,
// including a missing key, gives the same bad-arguments message.
Result<std::string> bytes_arg(const Call& call, std::string_view key) {
  const json::Value* v = call.args.find(key);
  auto bad = [&] {
    return fail(bad_args(call, "`" + std::string(key) + "` must be an array of bytes").error());
  };
  if (v == nullptr || !v->is_array()) return bad();
  std::string out;
  out.reserve(v->as_array()->size());
  for (const json::Value& b : *v->as_array()) {
    const std::uint64_t* u = b.as_unsigned();
    if (u == nullptr || *u > 255) return bad();
    out.push_back(static_cast<char>(*u));
  }
  return out;
}

// The image belongs to the calling window. Ids come from a counter that starts at 1 and only
// grows, so a closed id is not handed out again by it.
Outcome store(Impl& impl, const Call& call, Image image) {
  image.owner = call.window;
  std::uint32_t rid = impl.next_resource++;
  impl.images.emplace(rid, std::move(image));
  return json::Value(rid);
}

// The decoded picture, or the page's error; `error` is what the decoder said.
Result<GPtr<GdkPixbuf>> decoded(GPtr<GdkPixbuf> pixbuf, GError* error) {
  // The GError is freed on every path. A pixbuf that decoded anyway is still checked against the
  // pixel limit, which covers files whose header could not be read in advance.
  if (!pixbuf) {
    std::string message = error ? error->message : "not an image";
    if (error) g_error_free(error);
    return fail("cannot read the image: " + message);
  }
  if (error) g_error_free(error);
  if (image_too_large(gdk_pixbuf_get_width(pixbuf.get()), gdk_pixbuf_get_height(pixbuf.get())))
    return fail(image_too_large_error().error());
  return pixbuf;
}

Result<GPtr<GdkPixbuf>> pixbuf_from_bytes(const Call& call) {
  auto bytes = bytes_arg(call, "bytes");
  if (!bytes) return fail(bytes.error());
  // The loader decodes incrementally, which lets the size check below happen before the pixel data
  // is decoded.
  auto loader = GPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  // The header tells the size before the pixels are decoded: feed the bytes
  // in parts and stop as soon as it is known to be too big.
  bool too_large = false;
  // The unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK can
  // take. The flag points to the local above, which outlives the loader's use in this function.
  g_signal_connect(loader.get(), "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer flag) {
                     *static_cast<bool*>(flag) = image_too_large(w, h);
                   }),
                   &too_large);
  const auto* data = reinterpret_cast<const guchar*>(bytes->data());
  // Bytes are fed in parts of this size; for example, 50000 bytes go as 16384, 16384, 16384 and
  // 848. Once the header reports a size over the limit, the remaining parts are skipped.
  constexpr std::size_t part = 16384;
  GError* error = nullptr;
  bool written = true;
  for (std::size_t at = 0; written && !too_large && at < bytes->size(); at += part)
    written = gdk_pixbuf_loader_write(loader.get(), data + at, std::min(part, bytes->size() - at),
                                      &error);
  GPtr<GdkPixbuf> pixbuf;
  // The loader owns its pixbuf, so a reference is taken. After a failed write or an oversize
  // header, the loader is still closed, and that error is ignored.
  if (written && !too_large && gdk_pixbuf_loader_close(loader.get(), &error))
    pixbuf = GPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  else
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  // The size refusal takes precedence over any decoder error.
  if (too_large) {
    if (error) g_error_free(error);
    return fail(image_too_large_error().error());
  }
  return decoded(std::move(pixbuf), error);
}

// The path must be a string naming a regular file.
Result<GPtr<GdkPixbuf>> pixbuf_from_path(const Call& call) {
  auto path = string_arg(call, "path");
  if (!path) return fail(path.error());
  // Decoding runs on the main thread: a FIFO or a device would stall every
  // window.
  std::error_code ec;
  // Follows symbolic links. An error while checking counts as not a regular file.
  if (!fs::is_regular_file(*path, ec))
    return fail("cannot read the image: " + *path + " is not a regular file");
  int w = 0, h = 0;
  // Reads only the header for the size. If the header cannot be read, the full decode runs and
  // `decoded` checks the size afterwards.
  if (gdk_pixbuf_get_file_info(path->c_str(), &w, &h) != nullptr && image_too_large(w, h))
    return fail(image_too_large_error().error());
  GError* error = nullptr;
  auto pixbuf = GPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path->c_str(), &error));
  return decoded(std::move(pixbuf), error);
}

// Each side must be from 1 to 16384, and the byte count must match exactly; for example, 2 by 3
// needs 24 bytes.
Outcome new_image(Impl& impl, const Call& call) {
  auto rgba = bytes_arg(call, "rgba");
  if (!rgba) return fail(rgba.error());
  auto w = integer_arg(call, "width");
  auto h = integer_arg(call, "height");
  if (!w || !h) return fail(!w ? w.error() : h.error());
  if (*w <= 0 || *h <= 0 || *w > 16384 || *h > 16384 ||
      rgba->size() != static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h) * 4)
    return bad_args(call, "`rgba` must hold width * height * 4 bytes");
  // The owner is left empty here and filled in by store.
  return store(impl, call, Image{static_cast<int>(*w), static_cast<int>(*h), std::move(*rgba), {}});
}

// Queries of an image a page holds, and giving it back.
Outcome held_image(Impl& impl, const Call& call) {
  // An image is found only by the window that created it. A negative id, an unknown id and another
  // window's image all get the same message.
  auto rid = integer_arg(call, "rid");
  if (!rid) return fail(rid.error());
  auto it = impl.images.find(static_cast<std::uint32_t>(*rid));
  if (it == impl.images.end() || it->second.owner != call.window || *rid < 0)
    return fail("no resource with id " + std::to_string(*rid));
  if (call.command == "image.rgba") {
    json::Array out;
    out.reserve(it->second.rgba.size());
    // Each byte becomes one JSON number from 0 to 255, so the answer is four numbers per pixel.
    for (unsigned char b : it->second.rgba) out.emplace_back(static_cast<unsigned>(b));
    return json::Value(std::move(out));
  }
  if (call.command == "image.size") return size(it->second.width, it->second.height);
  // After this, the id is no longer valid for any image command.
  impl.images.erase(it);  // resources.close
  return json::Value();
}

constexpr std::array<std::string_view, 6> image_commands = {"image.new",       "image.from_bytes",
                                                            "image.from_path", "image.rgba",
                                                            "image.size",      "resources.close"};

// Decoded pixbufs are converted to packed RGBA before they are stored, so every held image has the
// same layout whatever its source.
Outcome image_family(Impl& impl, const Call& call) {
  if (call.command == "image.new") return new_image(impl, call);
  if (call.command == "image.from_bytes" || call.command == "image.from_path") {
    auto pixbuf =
        call.command == "image.from_bytes" ? pixbuf_from_bytes(call) : pixbuf_from_path(call);
    if (!pixbuf) return fail(pixbuf.error());
    return store(impl, call, from_pixbuf(pixbuf->get()));
  }
  return held_image(impl, call);
}

// ---- application information ----

using AppOp = Outcome (*)(Impl&, const Call&);

// Each entry answers from the builder's configuration, the runtime or the environment, without
// touching a window.
const std::map<std::string_view, AppOp>& app_ops() {
  static const std::map<std::string_view, AppOp> ops = {
      {"app.name",
       [](Impl& impl, const Call&) -> Outcome {
         return json::Value(impl.builder.context.config.product_name);
       }},
      {"app.version",
       [](Impl& impl, const Call&) -> Outcome {
         return json::Value(impl.builder.context.config.version);
       }},
      {"app.identifier",
       [](Impl& impl, const Call&) -> Outcome {
         return json::Value(impl.builder.context.config.identifier);
       }},
      {"app.framework_version",
       [](Impl&, const Call&) -> Outcome {
         // Reports the WebKitGTK version the process runs with, as major.minor.micro.
         return json::Value(std::to_string(webkit_get_major_version()) + "." +
                            std::to_string(webkit_get_minor_version()) + "." +
                            std::to_string(webkit_get_micro_version()));
       }},
      {"app.bundle_type",
       [](Impl&, const Call&) -> Outcome {
         // APPIMAGE is checked before FLATPAK_ID. The answer is null when neither variable is set.
         if (g_getenv("APPIMAGE")) return json::Value("appimage");
         if (g_getenv("FLATPAK_ID")) return json::Value("flatpak");
         return json::Value();
       }},
      {"app.supports_multiple_windows",
       [](Impl&, const Call&) -> Outcome { return json::Value(true); }},
      {"app.register_listener",
       [](Impl& impl, const Call& call) -> Outcome {
         // The listener is keyed by the window label and the event name, joined with a newline.
         // Registering the same pair twice stores two entries with different ids.
         auto event = string_arg(call, "event");
         if (!event) return fail(event.error());
         impl.app_listeners.emplace_back(impl.router->events().take_id(),
                                         call.window + "\n" + *event);
         return json::Value();
       }},
      {"app.remove_listener",
       [](Impl& impl, const Call& call) -> Outcome {
         auto event = string_arg(call, "event");
         if (!event) return fail(event.error());
         // Removes every entry for that window and event at once, whatever ids they were given.
         std::erase_if(impl.app_listeners,
                       [&](const auto& l) { return l.second == call.window + "\n" + *event; });
         return json::Value();
       }},
  };
  return ops;
}

// ---- not built: answered as such ----

constexpr std::array<std::string_view, 22> menu_commands = {"menu.new",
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
                                                            "menu.set_icon"};

// Each of these commands is answered with the same failure.
constexpr std::array<std::string_view, 12> tray_commands = {"tray.new",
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
                                                            "tray.set_temp_dir_path"};

}  // namespace

// The handlers keep a pointer to `impl`, so it must outlive the table. Each family handler finds
// its op again by the command name.
void register_gtk_commands(CommandTable& table, Impl& impl) {
  Impl* i = &impl;
  auto windows = [i](const Call& call) { return window_family(window_ops(), *i, call); };
  // Only the supported window queries are registered as working commands.
  table.add(keys_where(window_ops(), true), windows);
  // Looked up like any window query, then refused.
  table.unsupported(keys_where(window_ops(), false), windows);
  // Web-view queries use the same window lookup, and the same `label` rule, as window queries.
  table.add(keys(webview_ops()),
            [i](const Call& call) { return window_family(webview_ops(), *i, call); });
  // The commands listed there and the path_ops commands share one dispatcher, which sorts them by
  // name.
  table.add(path_list_commands, [i](const Call& call) { return path_family(*i, call); });
  table.add(keys(path_ops()), [i](const Call& call) { return path_family(*i, call); });
  table.add(image_commands, [i](const Call& call) { return image_family(*i, call); });
  table.add(keys(app_ops()),
            [i](const Call& call) { return app_ops().at(call.command)(*i, call); });
  // Menu and tray commands are registered so that pages get a clear refusal, not an
  // unknown-command error.
  table.unsupported(menu_commands,
                    [](const Call&) -> Outcome { return fail("menus are not supported"); });
  table.unsupported(tray_commands,
                    [](const Call&) -> Outcome { return fail("tray icons are not supported"); });
}

}  // namespace desktop
