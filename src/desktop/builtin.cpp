// The framework's own commands, answered from GTK and WebKit on the main
// thread. The access rule has already admitted the call.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <filesystem>

#include "desktop/gtk_impl.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
using Answer = Result<json::Value>;

// Every argument error starts with the command's name, so the page can tell which call went wrong.
Answer bad_args(const Call& call, const std::string& what) {
  return fail("invalid arguments for command " + call.command + ": " + what);
}

// A missing key and a non-string value give the same error, taken out of the failed Answer and
// passed on as a Result<std::string>.
Result<std::string> string_arg(const Call& call, std::string_view key) {
  const json::Value* v = call.args.find(key);
  if (v == nullptr || !v->is_string())
    return fail(bad_args(call, "`" + std::string(key) + "` must be a string").error());
  return *v->as_string();
}

// Accepts unsigned values up to INT64_MAX and any signed value. Anything else gives nullopt, so
// 18446744073709551615 is refused rather than read as -1.
std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto* u = v->as_unsigned(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(*u);
  if (auto* s = v->as_signed()) return *s;
  return std::nullopt;
}

Result<std::int64_t> integer_arg(const Call& call, std::string_view key) {
  auto n = integer(call.args.find(key));
  if (!n) return fail(bad_args(call, "`" + std::string(key) + "` must be an integer").error());
  return *n;
}

json::Value position(int x, int y) { return json::Object{{"x", x}, {"y", y}}; }
json::Value size(int w, int h) { return json::Object{{"width", w}, {"height", h}}; }

// A null monitor answers JSON null. Monitor geometry is given as GDK reports it, not multiplied by
// a scale factor, unlike the window answers below.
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

// An image is held and answered whole, pixel by pixel: beyond this it would
// take more than any page's arguments may carry, and a small compressed file
// could make the shell hold gigabytes.
constexpr std::int64_t max_image_pixels = 1024 * 1024;

// Non-positive sizes never count as too large here. 1024 x 1024 passes, while 1025 x 1024 is
// refused.
bool image_too_large(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width * height > max_image_pixels;
}

Answer image_too_large_error() {
  return fail("cannot read the image: it has more than " + std::to_string(max_image_pixels) +
              " pixels");
}


}  // namespace

// Answers a framework command, or gives nullopt when the command is not one of these. The family
// is the text before the first '.'; a command without a '.' is its own family.
std::optional<Result<json::Value>> GtkApp::Impl::builtin(const Call& call) {
  const std::string& c = call.command;
  auto family = c.substr(0, c.find('.'));

  // ---- windows and web views ----
  if (family == "window" || family == "webview") {
    // Defaults to the calling window; a "label" argument lets a page address another window.
    std::string label = call.window;
    if (const json::Value* l = call.args.find("label")) {
      if (!l->is_string()) return bad_args(call, "`label` must be a string");
      label = *l->as_string();
    }
    // Both commands give the same list, in the windows map's order. They come before the lookup,
    // so they need no existing window.
    if (c == "window.get_all_windows" || c == "webview.get_all_webviews") {
      json::Array out;
      for (auto& [name, rec] : windows) out.emplace_back(name);
      return Answer(json::Value(std::move(out)));
    }
    WindowRec* rec = find(label);
    // The lookup comes before the command is matched, so a bad label gives an error even for a
    // command this family does not know.
    if (rec == nullptr) return Answer(fail("no window labelled \"" + label + "\""));
    GtkWindow* win = GTK_WINDOW(rec->window);
    GdkWindow* gdk = gtk_widget_get_window(rec->window);
    // A window that has no GDK window yet reads as having no state flags: not minimized, not
    // fullscreen, not on top.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // Every size and position below is in physical pixels, GTK's logical value times the integer
    // scale factor: an 800-wide window at scale 2 answers 1600.
    int scale = gtk_widget_get_scale_factor(rec->window);
    if (c == "window.inner_position" || c == "window.outer_position") {
      int x = 0, y = 0;
      // The inner position is the client area's screen origin, and the outer one the frame
      // including decorations. Without a GDK window, the position GTK keeps for the window is
      // used.
      if (gdk && c == "window.inner_position") {
        gdk_window_get_origin(gdk, &x, &y);
      } else if (gdk) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      } else {
        gtk_window_get_position(win, &x, &y);
      }
      return Answer(position(x * scale, y * scale));
    }
    if (c == "window.inner_size") {
      int w = gtk_widget_get_allocated_width(rec->window), h = gtk_widget_get_allocated_height(rec->window);
      return Answer(size(w * scale, h * scale));
    }
    if (c == "window.outer_size") {
      GdkRectangle frame{};
      // Without a GDK window the frame stays zeroed and answers 0 x 0.
      if (gdk) gdk_window_get_frame_extents(gdk, &frame);
      return Answer(size(frame.width * scale, frame.height * scale));
    }
    if (c == "window.scale_factor") return Answer(json::Value(static_cast<double>(scale)));
    if (c == "window.title") {
      const char* t = gtk_window_get_title(win);
      return Answer(json::Value(t ? t : ""));
    }
    if (c == "window.theme") {
      gboolean dark = FALSE;
      // The theme follows the global GTK dark-theme preference, not anything set on this window.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return Answer(json::Value(dark ? "dark" : "light"));
    }
    if (c == "window.is_focused") return Answer(json::Value(static_cast<bool>(gtk_window_is_active(win))));
    if (c == "window.is_visible") return Answer(json::Value(static_cast<bool>(gtk_widget_get_visible(rec->window))));
    if (c == "window.is_enabled") return Answer(json::Value(static_cast<bool>(gtk_widget_get_sensitive(rec->window))));
    if (c == "window.is_minimized") return Answer(json::Value((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
    if (c == "window.is_maximized") return Answer(json::Value(static_cast<bool>(gtk_window_is_maximized(win))));
    if (c == "window.is_fullscreen") return Answer(json::Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    if (c == "window.is_decorated") return Answer(json::Value(static_cast<bool>(gtk_window_get_decorated(win))));
    // Resizable stands in for maximizable, and minimizable is always answered true.
    if (c == "window.is_resizable" || c == "window.is_maximizable")
      return Answer(json::Value(static_cast<bool>(gtk_window_get_resizable(win))));
    if (c == "window.is_closable") return Answer(json::Value(static_cast<bool>(gtk_window_get_deletable(win))));
    if (c == "window.is_minimizable") return Answer(json::Value(true));
    if (c == "window.is_always_on_top") return Answer(json::Value((state & GDK_WINDOW_STATE_ABOVE) != 0));
    GdkDisplay* display = gtk_widget_get_display(rec->window);
    if (c == "window.current_monitor")
      return Answer(gdk ? monitor(gdk_display_get_monitor_at_window(display, gdk)) : json::Value());
    if (c == "window.primary_monitor") {
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // Falls back to the first monitor when none is primary; with no monitor at all,
      // monitor(nullptr) answers null.
      if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      return Answer(monitor(m));
    }
    if (c == "window.available_monitors") {
      json::Array out;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(monitor(gdk_display_get_monitor(display, i)));
      return Answer(json::Value(std::move(out)));
    }
    if (c == "window.monitor_from_point") {
      auto x = integer_arg(call, "x");
      auto y = integer_arg(call, "y");
      // Both arguments are read before either is used, and the error for x is given when both are
      // bad.
      if (!x || !y) return Answer(fail(!x ? x.error() : y.error()));
      // The point arrives in physical pixels and is divided back to logical ones. Integer division
      // truncates, so x=1601 at scale 2 becomes 800.
      return Answer(monitor(gdk_display_get_monitor_at_point(display, static_cast<int>(*x / scale),
                                                            static_cast<int>(*y / scale))));
    }
    if (c == "window.cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      // Without a pointer device the answer is 0,0.
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      return Answer(position(x * scale, y * scale));
    }
    if (c == "window.activity_name" || c == "window.scene_identifier")
      return Answer(fail(c + " is not supported on this platform"));
    if (c == "window.toggle_maximize") {
      // A window that cannot be resized is left as it is, and the call still succeeds.
      if (gtk_window_get_resizable(win)) {
        if (gtk_window_is_maximized(win))
          gtk_window_unmaximize(win);
        else
          gtk_window_maximize(win);
      }
      return Answer(json::Value());
    }
    if (c == "webview.webview_position") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(rec->view), &a);
      return Answer(position(a.x * scale, a.y * scale));
    }
    if (c == "webview.webview_size") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(rec->view), &a);
      return Answer(size(a.width * scale, a.height * scale));
    }
    if (c == "webview.toggle_devtools") {
      // Developer extras are enabled before the inspector is used, and nothing here turns them off
      // again. An inspector that has its own web view is treated as open and closed.
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(rec->view), TRUE);
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(rec->view);
      if (webkit_web_inspector_get_web_view(inspector) != nullptr)
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return Answer(json::Value());
    }
    return std::nullopt;
  }

  // ---- events ----
  if (family == "event") {
    // Every event command needs a valid event name, including unlisten, which does not use it.
    auto event = string_arg(call, "event");
    if (!event) return Answer(fail(event.error()));
    if (!valid_name(*event))
      return bad_args(call, "event names hold letters, digits, '-', '/', ':' and '_'");
    if (c == "event.listen") {
      const json::Value* handler = call.args.find("handler");
      if (handler == nullptr || !handler->is_number()) return bad_args(call, "`handler` must be a number");
      auto frame = string_arg(call, "frame");
      if (!frame) return Answer(fail(frame.error()));
      // Exactly 32 lowercase hexadecimal digits: uppercase letters and any other length are
      // refused.
      if (frame->size() != 32 || !std::ranges::all_of(*frame, [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
          }))
        return bad_args(call, "`frame` must be 32 lowercase hexadecimal digits");
      // The first listen under a frame name binds it to the calling window and origin. Later
      // listens under that name must come from the same pair.
      auto [known, made] = event_frames.try_emplace(*frame);
      if (made) {
        known->second.label = call.window;
        known->second.origin = call.origin;
      } else if (known->second.label != call.window || known->second.origin != call.origin) {
        // Frame names are random: another window or origin under the same
        // one is a page trying to read someone else's events.
        return bad_args(call, "`frame` belongs to another frame");
      }
      // Listener ids come from a counter shared with app listeners and increase by one per
      // registration.
      std::uint64_t id = next_listener++;
      listeners.push_back(EventListener{id, *event, call.window, call.origin, *frame, *handler});
      return Answer(json::Value(id));
    }
    if (c == "event.unlisten") {
      auto id = integer_arg(call, "eventId");
      if (!id) return Answer(fail(id.error()));
      // Only the window that registered a listener removes it. An unknown id is not an error.
      std::erase_if(listeners, [&](const EventListener& l) {
        return l.id == static_cast<std::uint64_t>(*id) && l.label == call.window;
      });
      return Answer(json::Value());
    }
    json::Value payload;
    // A missing payload is sent as JSON null.
    if (const json::Value* p = call.args.find("payload")) payload = *p;
    if (c == "event.emit") {
      emit_to(*event, payload, std::nullopt);
      return Answer(json::Value());
    }
    if (c == "event.emit_to") {
      auto target = string_arg(call, "target");
      if (!target) return Answer(fail(target.error()));
      emit_to(*event, payload, *target);
      return Answer(json::Value());
    }
    return std::nullopt;
  }

  // ---- paths ----
  if (family == "path") {
    if (c == "path.resolve_directory") {
      auto dir = string_arg(call, "directory");
      if (!dir) return Answer(fail(dir.error()));
      // The bundle identifier names the directories that belong to the application.
      const std::string& id = builder.context.config.identifier;
      std::optional<fs::path> base;
      // A special directory may be unset, which ends in the "not known here" failure below.
      auto special = [](GUserDirectory d) -> std::optional<fs::path> {
        const char* p = g_get_user_special_dir(d);
        if (p == nullptr) return std::nullopt;
        return fs::path(p);
      };
      // "data" and "localData" resolve to the same place, as do "appData" and "appLocalData", and
      // "appLog" lives under the data directory.
      if (*dir == "home") base = g_get_home_dir();
      else if (*dir == "config") base = g_get_user_config_dir();
      else if (*dir == "data" || *dir == "localData") base = g_get_user_data_dir();
      else if (*dir == "cache") base = g_get_user_cache_dir();
      else if (*dir == "temp") base = g_get_tmp_dir();
      else if (*dir == "runtime") base = g_get_user_runtime_dir();
      else if (*dir == "appConfig") base = fs::path(g_get_user_config_dir()) / id;
      else if (*dir == "appData" || *dir == "appLocalData") base = fs::path(g_get_user_data_dir()) / id;
      else if (*dir == "appCache") base = fs::path(g_get_user_cache_dir()) / id;
      else if (*dir == "appLog") base = fs::path(g_get_user_data_dir()) / id / "logs";
      else if (*dir == "desktop") base = special(G_USER_DIRECTORY_DESKTOP);
      else if (*dir == "document") base = special(G_USER_DIRECTORY_DOCUMENTS);
      else if (*dir == "download") base = special(G_USER_DIRECTORY_DOWNLOAD);
      else if (*dir == "audio") base = special(G_USER_DIRECTORY_MUSIC);
      else if (*dir == "picture") base = special(G_USER_DIRECTORY_PICTURES);
      else if (*dir == "public") base = special(G_USER_DIRECTORY_PUBLIC_SHARE);
      else if (*dir == "template") base = special(G_USER_DIRECTORY_TEMPLATES);
      else if (*dir == "video") base = special(G_USER_DIRECTORY_VIDEOS);
      else if (*dir == "resource") {
        // A failure to find the resource directory also ends as "not known here".
        auto r = self->resource_dir();
        if (r) base = *r;
      } else {
        return bad_args(call, "unknown directory \"" + *dir + "\"");
      }
      if (!base) return Answer(fail("the " + *dir + " directory is not known here"));
      fs::path out = *base;
      // An optional path is appended, and an absolute one replaces the base, as operator/= does.
      // The result is normalized without touching the disk: base "/home/u" with "../x" gives
      // "/home/x".
      if (const json::Value* rel = call.args.find("path")) {
        if (!rel->is_string()) return bad_args(call, "`path` must be a string");
        out /= rel->as_string()->view();
      }
      return Answer(json::Value(out.lexically_normal().string()));
    }
    if (c == "path.resolve" || c == "path.join") {
      const json::Value* parts = call.args.find("paths");
      if (parts == nullptr || !parts->is_array()) return bad_args(call, "`paths` must be an array of strings");
      fs::path out;
      // resolve starts from the working directory and join from nothing. If the working directory
      // cannot be read, ec is set and out stays empty, so resolve then behaves like join.
      if (c == "path.resolve") {
        std::error_code ec;
        out = fs::current_path(ec);
      }
      for (const json::Value& p : *parts->as_array()) {
        if (!p.is_string()) return bad_args(call, "`paths` must be an array of strings");
        out /= p.as_string()->view();
      }
      std::string text = out.lexically_normal().string();
      // Normalization keeps a trailing separator ("a/b/" stays "a/b/"), which is dropped here
      // except for the root "/". An empty result answers ".".
      if (text.size() > 1 && text.ends_with('/')) text.pop_back();
      return Answer(json::Value(text.empty() ? "." : text));
    }
    // The remaining path commands all take one "path" string.
    auto path = string_arg(call, "path");
    if (!path) return Answer(fail(path.error()));
    fs::path p(*path);
    if (c == "path.normalize") {
      std::string text = p.lexically_normal().string();
      return Answer(json::Value(text.empty() ? "." : text));
    }
    if (c == "path.dirname") {
      // A trailing separator is ignored: "/a/b/" is treated as "/a/b" and answers "/a". A bare "a"
      // has no parent and fails.
      fs::path trimmed = p.has_filename() ? p : p.parent_path();
      if (!trimmed.has_parent_path()) return Answer(fail("path " + *path + " has no parent"));
      return Answer(json::Value(trimmed.parent_path().string()));
    }
    if (c == "path.extname") {
      std::string ext = p.extension().string();
      if (ext.empty()) return Answer(fail("path " + *path + " has no extension"));
      // The extension includes its dot, which is cut off: "archive.tar.gz" answers "gz". A name
      // like ".bashrc" has no extension and fails.
      return Answer(json::Value(ext.substr(1)));
    }
    if (c == "path.basename") {
      // "ext" is removed only when the name ends with it, and a non-string "ext" is ignored:
      // "/x/file.txt/" with ".txt" answers "file".
      std::string name = (p.has_filename() ? p : p.parent_path()).filename().string();
      if (const json::Value* ext = call.args.find("ext"); ext && ext->is_string() &&
                                                          name.ends_with(*ext->as_string()))
        name.resize(name.size() - ext->as_string()->size());
      return Answer(json::Value(name));
    }
    if (c == "path.is_absolute") return Answer(json::Value(p.is_absolute()));
    return std::nullopt;
  }

  // ---- images and resources ----
  if (family == "image" || family == "resources") {
    // Each stored image belongs to the calling window and gets the next 32-bit resource id.
    auto store = [&](Image image) {
      image.owner = call.window;
      std::uint32_t rid = next_resource++;
      images.emplace(rid, std::move(image));
      return Answer(json::Value(rid));
    };
    auto from_pixbuf = [&](GdkPixbuf* pixbuf) {
      // The pixbuf gets an alpha channel so every stored image has 4 bytes per pixel. Rows are
      // then copied without the rowstride padding.
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      Image image;
      image.width = gdk_pixbuf_get_width(rgba);
      image.height = gdk_pixbuf_get_height(rgba);
      int stride = gdk_pixbuf_get_rowstride(rgba);
      const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
      for (int y = 0; y < image.height; ++y)
        image.rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(y) * stride),
                          static_cast<std::size_t>(image.width) * 4);
      g_object_unref(rgba);
      return image;
    };
    // Each element must be an unsigned integer from 0 to 255. One negative or too-large element,
    // such as 256, refuses the whole array.
    auto bytes_arg = [&](std::string_view key) -> Result<std::string> {
      const json::Value* v = call.args.find(key);
      if (v == nullptr || !v->is_array())
        return fail(bad_args(call, "`" + std::string(key) + "` must be an array of bytes").error());
      std::string out;
      out.reserve(v->as_array()->size());
      for (const json::Value& b : *v->as_array()) {
        const std::uint64_t* u = b.as_unsigned();
        if (u == nullptr || *u > 255)
          return fail(bad_args(call, "`" + std::string(key) + "` must be an array of bytes").error());
        out.push_back(static_cast<char>(*u));
      }
      return out;
    };
    if (c == "image.new") {
      auto rgba = bytes_arg("rgba");
      if (!rgba) return Answer(fail(rgba.error()));
      auto w = integer_arg(call, "width");
      auto h = integer_arg(call, "height");
      if (!w || !h) return Answer(fail(!w ? w.error() : h.error()));
      // Each side is capped at 16384 before the byte count is compared, and the count must match
      // exactly: a 2 x 3 image needs 24 bytes.
      if (*w <= 0 || *h <= 0 || *w > 16384 || *h > 16384 ||
          rgba->size() != static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h) * 4)
        return bad_args(call, "`rgba` must hold width * height * 4 bytes");
      return store(Image{static_cast<int>(*w), static_cast<int>(*h), std::move(*rgba), {}});
    }
    if (c == "image.from_bytes" || c == "image.from_path") {
      GError* error = nullptr;
      GdkPixbuf* pixbuf = nullptr;
      if (c == "image.from_bytes") {
        auto bytes = bytes_arg("bytes");
        if (!bytes) return Answer(fail(bytes.error()));
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // The header tells the size before the pixels are decoded: feed
        // the bytes in parts and stop as soon as it is known to be too big.
        bool too_large = false;
        // The captureless lambda becomes a plain function pointer and writes the flag through the
        // user data. That flag lives in this frame until the loader is released below.
        g_signal_connect(loader, "size-prepared",
                         G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer flag) {
                           *static_cast<bool*>(flag) = image_too_large(w, h);
                         }),
                         &too_large);
        const auto* data = reinterpret_cast<const guchar*>(bytes->data());
        constexpr std::size_t part = 16384;
        bool written = true;
        // Writing stops on a loader error, as soon as the header shows the image is too large, or
        // at the end. The last part may be shorter than 16 KiB.
        for (std::size_t at = 0; written && !too_large && at < bytes->size(); at += part)
          written = gdk_pixbuf_loader_write(loader, data + at, std::min(part, bytes->size() - at),
                                            &error);
        // The loader is closed normally only after a complete write. The pixbuf is referenced
        // because the loader owns it and is released next. On any failure the loader is still
        // closed, discarding that error.
        if (written && !too_large && gdk_pixbuf_loader_close(loader, &error)) {
          pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
          if (pixbuf) g_object_ref(pixbuf);
        } else {
          gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        // Any error from an earlier write is freed as well, so the size refusal is the only
        // message.
        if (too_large) {
          if (pixbuf) g_object_unref(pixbuf);
          if (error) g_error_free(error);
          return image_too_large_error();
        }
      } else {
        auto path = string_arg(call, "path");
        if (!path) return Answer(fail(path.error()));
        // Decoding runs on the main thread: a FIFO or a device would stall
        // every window.
        std::error_code ec;
        // The file-type test follows symbolic links.
        if (!fs::is_regular_file(*path, ec))
          return Answer(fail("cannot read the image: " + *path + " is not a regular file"));
        int w = 0, h = 0;
        // Probes the header first. If the probe gives no size, decoding goes ahead and the size is
        // checked afterwards.
        if (gdk_pixbuf_get_file_info(path->c_str(), &w, &h) != nullptr && image_too_large(w, h))
          return image_too_large_error();
        pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
      }
      // A failure without a GError answers "not an image".
      if (pixbuf == nullptr) {
        std::string message = error ? error->message : "not an image";
        if (error) g_error_free(error);
        return Answer(fail("cannot read the image: " + message));
      }
      // Checked again after decoding, for images whose header gave no size beforehand.
      if (image_too_large(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf))) {
        g_object_unref(pixbuf);
        return image_too_large_error();
      }
      Image image = from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
      return store(std::move(image));
    }
    // The remaining image and resource commands all name a stored image by "rid".
    auto rid = integer_arg(call, "rid");
    if (!rid) return Answer(fail(rid.error()));
    auto it = images.find(static_cast<std::uint32_t>(*rid));
    // Another window's image answers as if it did not exist. A negative rid, which the cast would
    // wrap, is refused the same way.
    if (it == images.end() || it->second.owner != call.window || *rid < 0)
      return Answer(fail("no resource with id " + std::to_string(*rid)));
    if (c == "image.rgba") {
      json::Array out;
      out.reserve(it->second.rgba.size());
      // Every byte becomes a JSON number, so a 1024 x 1024 image answers 4194304 numbers.
      for (unsigned char b : it->second.rgba) out.emplace_back(static_cast<unsigned>(b));
      return Answer(json::Value(std::move(out)));
    }
    if (c == "image.size") return Answer(size(it->second.width, it->second.height));
    if (c == "resources.close") {
      images.erase(it);
      return Answer(json::Value());
    }
    return std::nullopt;
  }

  // ---- application information ----
  if (family == "app") {
    const Context& ctx = builder.context;
    if (c == "app.name") return Answer(json::Value(ctx.config.product_name));
    if (c == "app.version") return Answer(json::Value(ctx.config.version));
    if (c == "app.identifier") return Answer(json::Value(ctx.config.identifier));
    // The framework version given is the WebKit runtime's.
    if (c == "app.framework_version")
      return Answer(json::Value(std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version())));
    if (c == "app.bundle_type") {
      // Packaging is read from environment variables set by those formats. APPIMAGE wins when both
      // are present, and neither answers null.
      if (g_getenv("APPIMAGE")) return Answer(json::Value("appimage"));
      if (g_getenv("FLATPAK_ID")) return Answer(json::Value("flatpak"));
      return Answer(json::Value());
    }
    if (c == "app.supports_multiple_windows") return Answer(json::Value(true));
    if (c == "app.register_listener" || c == "app.remove_listener") {
      auto event = string_arg(call, "event");
      if (!event) return Answer(fail(event.error()));
      // App listeners are keyed by window label and event joined with a newline. Removing drops
      // every registration of that pair, whatever its id.
      if (c == "app.register_listener")
        app_listeners.emplace_back(next_listener++, call.window + "\n" + *event);
      else
        std::erase_if(app_listeners, [&](const auto& l) { return l.second == call.window + "\n" + *event; });
      return Answer(json::Value());
    }
    return std::nullopt;
  }

  // ---- not built yet ----
  if (family == "menu") return Answer(fail("menus are not supported"));
  if (family == "tray") return Answer(fail("tray icons are not supported"));

  // ---- window state: present, though the rule grants it to no page ----
  if (family == "window_state") {
    // window_state is present only when persistence was configured.
    if (!window_state) return Answer(fail("window state persistence is not set up"));
    if (c == "window_state.filename")
      return Answer(json::Value(fs::path(window_state->settings().file).filename().string()));
    if (c == "window_state.save_window_state") {
      // Every open window's geometry is recorded first, so the saved file holds current values.
      for (auto& [label, rec] : windows) record_geometry(*rec);
      if (auto saved = window_state->save(); !saved) return Answer(fail(saved.error()));
      return Answer(json::Value());
    }
    if (c == "window_state.restore_state") {
      auto label = string_arg(call, "label");
      if (!label) return Answer(fail(label.error()));
      WindowRec* rec = find(*label);
      if (rec == nullptr) return Answer(fail("no window labelled \"" + *label + "\""));
      // Saved geometry is applied when there is some; either way recording starts, so the window's
      // later changes are recorded.
      if (auto saved = window_state->saved(*label)) apply_geometry(*rec, *saved);
      rec->recording = true;
      return Answer(json::Value());
    }
  }
  // Unknown window_state commands end here too, as do unknown families.
  return std::nullopt;
}

}  // namespace desktop
