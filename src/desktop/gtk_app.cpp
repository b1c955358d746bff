// The GTK application: its set-up, its event loop and the calls other threads make on it.

#include "desktop/gtk_app.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include "desktop/gtk_app_impl.hpp"
#include "desktop/gtk_commands.hpp"
#include "support/diagnostic.hpp"

namespace desktop {

// Links the impl back to this app, then builds the router: jobs go to the command pool,
// main-thread tasks onto the impl's queue; the commands are registered last, once the router's
// table exists.
GtkApp::GtkApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl* i = impl_.get();
  i->self = this;
  i->router = std::make_unique<Router>(
      *this, i->builder.context.access, i->builder.commands,
      Router::Runtime{[i](std::function<void()> job) { return i->pool->submit(std::move(job)); },
                      // Once the loop is gone the page is gone with it; the answer is dropped.
                      [i](std::function<void()> task) {
                        i->enqueue(Task{std::move(task), {}});
                      }});
  register_gtk_commands(i->router->table(), *i);
}

// tearing_down is set first so the destroy handling of each window sees it; the loop takes begin()
// each time and ends only as each destroy removes its entry.
GtkApp::~GtkApp() {
  impl_->tearing_down = true;
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  // Close the queue before joining the command threads: one of them may be
  // waiting for the main thread, and a closed queue answers it at once.
  impl_->close_queue();
  // Pool before router, so no command thread still runs when the router goes; the GObjects are
  // dropped after both.
  impl_->pool.reset();
  impl_->router.reset();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  impl_->settings.reset();
  impl_->content.reset();
  impl_->web_context.reset();
  // Let the web context's clean-up run before the next app, if any.
  while (g_main_context_iteration(nullptr, FALSE)) {}
}

Result<std::unique_ptr<GtkApp>> GtkApp::build(Builder builder) {
  // Fails when no display can be opened, before any other set-up.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto impl = std::make_unique<Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->builder = std::move(builder);
  const Context& ctx = impl->builder.context;
  // The icon is used only when its bytes match width by height by 4, e.g. 32 by 32 needs 4096;
  // otherwise no default icon is set.
  if (!ctx.icon_rgba.empty() && ctx.icon_width > 0 && ctx.icon_height > 0 &&
      ctx.icon_rgba.size() == static_cast<std::size_t>(ctx.icon_width) * ctx.icon_height * 4) {
    // 8-bit RGB with alpha, rows of width times 4 bytes, wrapping the context's bytes without
    // copying them.
    auto icon = GPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                                 ctx.icon_height, ctx.icon_width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  // GLib takes the name once per process.
  static std::once_flag named;
  // Only the first app in the process with a name sets it; later names are ignored.
  if (!ctx.config.product_name.empty())
    std::call_once(named, [&] { g_set_application_name(ctx.config.product_name.c_str()); });

  impl->web_context = GPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  impl->set_up_schemes();
  impl->settings = GPtr<WebKitSettings>::adopt(webkit_settings_new());

  if (impl->builder.window_state) {
    impl->window_state = std::make_unique<WindowStateStore>(*impl->builder.window_state);
    impl->window_state->load();
  }
  impl->pool = std::make_unique<CommandPool>(4, 64);
  return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

// The loop is made here; after it returns, Exit fires with the decided code, then the windows are
// destroyed and the queue closed, so later post calls fail.
int GtkApp::run(RunEventHandler handler) {
  impl_->handler = std::move(handler);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // The setup hook runs once the loop is turning, before any event reaches
  // the run-event handler.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->builder.setup) {
          // A failing setup is reported, ends the loop with code 1 and leaves the handler
          // unreached by any later event.
          if (auto done = impl->builder.setup(*impl->self); !done) {
            support::diagnostic("setup failed: " + done.error());
            impl->exit_decided = true;
            impl->exit_code = 1;
            g_main_loop_quit(impl->loop);
          }
        }
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  g_main_loop_run(impl_->loop);
  RunEvent last = Exit{impl_->exit_code};
  impl_->fire(last);
  impl_->tearing_down = true;
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  impl_->close_queue();
  return impl_->exit_code;
}

// Runs on the main thread and gives the fallback failure when the loop is not running; mutable so
// config can be moved out.
Status GtkApp::create_window(WindowConfig config) {
  return impl_->call_on_main<Status>(
      [this, config = std::move(config)]() mutable {
        return impl_->create_window(std::move(config));
      },
      fail("the event loop is not running"));
}

bool GtkApp::has_window(std::string_view label) {
  return impl_->call_on_main<bool>(
      [this, l = std::string(label)] { return impl_->find(l) != nullptr; }, false);
}

std::vector<std::string> GtkApp::window_labels() {
  return impl_->call_on_main<std::vector<std::string>>(
      [this] {
        std::vector<std::string> out;
        for (auto& [label, rec] : impl_->windows) out.push_back(label);
        return out;
      },
      {});
}

Status GtkApp::show_window(std::string_view label) {
  // Shows the window and its children, then brings it forward.
  return impl_->with_window(label, [](WindowRec& rec) {
    gtk_widget_show_all(rec.window);
    gtk_window_present(GTK_WINDOW(rec.window));
  });
}

Status GtkApp::close_window(std::string_view label) {
  // Asks GTK to close, which goes through the window's close handling, unlike destroy_window.
  return impl_->with_window(label,
                            [](WindowRec& rec) { gtk_window_close(GTK_WINDOW(rec.window)); });
}

Status GtkApp::destroy_window(std::string_view label) {
  return impl_->with_window(label, [](WindowRec& rec) { gtk_widget_destroy(rec.window); });
}

Status GtkApp::navigate(std::string_view label, std::string_view url) {
  return impl_->with_window(label, [target = std::string(url)](WindowRec& rec) {
    webkit_web_view_load_uri(rec.view, target.c_str());
  });
}

Status GtkApp::eval(std::string_view label, std::string_view script) {
  return impl_->with_window(label, [source = std::string(script)](WindowRec& rec) {
    // No callback is given, so the script's result and errors are dropped; the Status only reports
    // whether the window was found.
    webkit_web_view_evaluate_javascript(rec.view, source.c_str(),
                                        static_cast<gssize>(source.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status GtkApp::set_title(std::string_view label, std::string_view title) {
  return impl_->with_window(label, [text = std::string(title)](WindowRec& rec) {
    gtk_window_set_title(GTK_WINDOW(rec.window), text.c_str());
  });
}

Status GtkApp::restore_window_state(std::string_view label) {
  // Saved geometry is applied if any is stored; recording is turned on either way.
  return impl_->with_window(label, [this](WindowRec& rec) -> Status {
    if (!impl_->window_state) return fail("window state persistence is not set up");
    if (auto saved = impl_->window_state->saved(rec.label)) impl_->apply_geometry(rec, *saved);
    rec.recording = true;
    return {};
  });
}

Status GtkApp::load_html(std::string_view label, std::string_view html, std::string_view base_uri) {
  return impl_->with_window(
      label, [content = std::string(html), base = std::string(base_uri)](WindowRec& rec) {
        webkit_web_view_load_html(rec.view, content.c_str(), base.c_str());
      });
}

Status GtkApp::post(std::function<void()> task) {
  if (!impl_->enqueue(Task{std::move(task), {}})) return fail("the event loop is not running");
  return {};
}

void GtkApp::exit(int code) {
  impl_->enqueue(Task{[this, code] { impl_->request_exit(code); }, {}});
}

Result<std::filesystem::path> GtkApp::resource_dir() { return impl_->resource_dir(); }

Result<json::Value> GtkApp::eval_json(std::string_view label, std::string_view body,
                                      std::chrono::milliseconds bound) {
  // It blocks until the main thread answers, so on the main thread it would wait on itself.
  if (impl_->on_main()) return fail("eval_json waits for the main thread; call it from another");
  auto promise = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = promise->get_future();
  struct Pending {
    std::shared_ptr<std::promise<Result<json::Value>>> promise;
  };
  std::string l(label), source(body);
  // The task, its drop action and the callback each hold the promise, so it outlives a timed-out
  // wait; the drop action answers when the queue is closed before the task runs.
  bool queued = impl_->enqueue(Task{
      [this, promise, l, source] {
        WindowRec* rec = impl_->find(l);
        if (rec == nullptr) {
          promise->set_value(fail(missing_window(l).error()));
          return;
        }
        // Owned by the callback, which frees it when the script finishes.
        auto* pending = new Pending{promise};
        webkit_web_view_call_async_javascript_function(
            rec->view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr,
            nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
              GError* error = nullptr;
              auto value =
                  GPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                      WEBKIT_WEB_VIEW(object), result, &error));
              if (!value) {
                pending->promise->set_value(fail(error ? error->message : "script failed"));
                if (error) g_error_free(error);
                return;
              }
              // Undefined, or a value with no JSON text, gives an empty json::Value; the text is
              // parsed and freed with g_free.
              char* text =
                  jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0);
              value.reset();
              if (text == nullptr) {
                pending->promise->set_value(json::Value());
                return;
              }
              auto parsed = json::read(text);
              g_free(text);
              pending->promise->set_value(std::move(parsed));
            },
            pending);
      },
      [promise] { promise->set_value(fail("the event loop is not running")); }});
  if (!queued) return fail("the event loop is not running");
  // On timeout a late answer still goes to the promise, which nobody reads.
  if (future.wait_for(bound) != std::future_status::ready) return fail("the page did not answer");
  return future.get();
}

const CommandTable& GtkApp::builtin_commands() const { return impl_->router->table(); }

// Read on the main thread; a window with no title reports an empty one.
Result<GtkApp::Geometry> GtkApp::geometry(std::string_view label) {
  return impl_->call_on_main<Result<Geometry>>(
      [this, l = std::string(label)]() -> Result<Geometry> {
        WindowRec* rec = impl_->find(l);
        if (rec == nullptr) return fail(missing_window(l).error());
        Geometry g;
        gtk_window_get_position(GTK_WINDOW(rec->window), &g.position.x, &g.position.y);
        gtk_window_get_size(GTK_WINDOW(rec->window), &g.size.width, &g.size.height);
        g.maximized = gtk_window_is_maximized(GTK_WINDOW(rec->window));
        g.visible = gtk_widget_get_visible(rec->window);
        const char* title = gtk_window_get_title(GTK_WINDOW(rec->window));
        g.title = title ? title : "";
        return g;
      },
      fail("the event loop is not running"));
}

// Same pattern as eval_json, with a fixed 60-second bound; the path rides in Pending to the
// callback, which writes the PNG and destroys the surface.
Status GtkApp::snapshot(std::string_view label, const std::string& png_path) {
  if (impl_->on_main()) return fail("snapshot waits for the main thread; call it from another");
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  struct Pending {
    std::shared_ptr<std::promise<Status>> promise;
    std::string path;
  };
  std::string l(label);
  bool queued = impl_->enqueue(Task{
      [this, promise, l, png_path] {
        WindowRec* rec = impl_->find(l);
        if (rec == nullptr) {
          promise->set_value(missing_window(l));
          return;
        }
        webkit_web_view_get_snapshot(
            rec->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
              GError* error = nullptr;
              cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
              if (surface == nullptr) {
                pending->promise->set_value(fail(error ? error->message : "snapshot failed"));
                if (error) g_error_free(error);
                return;
              }
              cairo_status_t written = cairo_surface_write_to_png(surface, pending->path.c_str());
              cairo_surface_destroy(surface);
              if (written != CAIRO_STATUS_SUCCESS)
                pending->promise->set_value(fail(cairo_status_to_string(written)));
              else
                pending->promise->set_value(Status{});
            },
            new Pending{promise, png_path});
      },
      [promise] { promise->set_value(fail("the event loop is not running")); }});
  if (!queued) return fail("the event loop is not running");
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return fail("the page did not answer");
  return future.get();
}

}  // namespace desktop
