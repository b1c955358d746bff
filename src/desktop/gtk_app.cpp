#include "desktop/gtk_app.hpp"

#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <mutex>
#include <utility>

#include "desktop/gtk_app_impl.hpp"
#include "desktop/gtk_commands.hpp"
#include "desktop/names.hpp"
#include "support/diagnostic.hpp"

namespace desktop {

namespace {

// The bridge every frame gets before its own scripts run: command calls
// become POSTs to the ipc scheme, so the shell learns which frame's origin
// is calling. The shell can run scripts in a window's top page only, so a
// frame that listens fetches its own events under a name it makes up; its
// handler numbers are its own, and mean nothing in any other frame.
constexpr const char* bridge_script = R"JS((function () {
  if (window.__QOR_IPC__) return;
  var fetch = window.fetch.bind(window);
  var handlers = new Map();
  var nextHandler = 1;
  var frame = Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }).join("");
  var asked = 0, asking = 0;  // asking: the fetch now held for this frame
  var waitingForLoad = false;
  function invoke(command, args) {
    return fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args)
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text ? JSON.parse(text) : null;
        if (!response.ok) throw value;
        return value;
      });
    });
  }
  function register(handler, entry) {
    return invoke("event.listen", { event: entry.event, handler: handler, frame: frame })
        .then(function (id) {
          entry.id = id;
          poll();
        });
  }
  function listen(event, callback) {
    var handler = nextHandler++;
    var entry = { event: event, callback: callback, id: null };
    handlers.set(handler, entry);
    return register(handler, entry).then(function () {
      return function () {
        handlers.delete(handler);
        return invoke("event.unlisten", { event: event, eventId: entry.id });
      };
    }, function (error) {
      handlers.delete(handler);
      throw error;
    });
  }
  // A fetch held open while the document loads would keep it loading.
  function poll() {
    if (asking !== 0 || handlers.size === 0) return;
    if (document.readyState !== "complete") {
      if (!waitingForLoad) {
        waitingForLoad = true;
        window.addEventListener("load", function () {
          waitingForLoad = false;
          poll();
        }, { once: true });
      }
      return;
    }
    var mine = ++asked;
    asking = mine;
    fetch("ipc://events/" + frame, { method: "POST" }).then(function (response) {
      return response.ok ? response.json() : null;
    }).then(function (messages) {
      (messages || []).forEach(function (m) {
        var entry = handlers.get(m.handler);
        if (!entry) return;
        try {
          entry.callback(m.message);
        } catch (error) {
          console.error(error);
        }
      });
      if (asking !== mine) return;
      asking = 0;
      // null: the shell knows no listener of this frame any more.
      if (messages !== null) poll();
    }, function () {
      // The page was put away or is going; a page that comes back asks anew.
      if (asking === mine) asking = 0;
    });
  }
  // The shell forgets a page's listeners once another page replaces it; a
  // page restored from the page cache tells them again. Its fetch from
  // before was cut off when it was put away, however late it says so.
  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    asking = 0;
    handlers.forEach(function (entry, handler) {
      register(handler, entry).catch(function () {});
    });
  });
  Object.defineProperty(window, "__QOR_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, configurable: false, writable: false
  });
})();)JS";

// For windows without the web view's own drop handling. Unsetting the
// view's drop target would take drops from the page as well; what has to go
// is only what WebKit does with a drop the page leaves alone, which is to
// load the dropped file or link in place of the page. A page that handles
// a drop has already seen it by the time the event reaches the window.
constexpr const char* drop_guard_script = R"JS((function () {
  function keep(event) { event.preventDefault(); }
  window.addEventListener("dragover", keep);
  window.addEventListener("drop", keep);
})();)JS";

constexpr std::string_view events_prefix = "ipc://events/";

// A response whose body is `body`; the caller sets what else it carries.
GPtr<WebKitURISchemeResponse> response_of(std::string_view body, int status) {
  auto stream = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free));
  auto response = GPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  return response;
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string body, const char* allow_origin) {
  auto response = response_of(body, status);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  if (allow_origin != nullptr) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", allow_origin);
    soup_message_headers_replace(headers, "Vary", "Origin");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers a page's call or event fetch: the router's answer as JSON, visible
// to the calling frame's origin.
Reply reply_to(WebKitURISchemeRequest* request, std::string origin) {
  return [request = GPtr<WebKitURISchemeRequest>::ref(request),
          origin = std::move(origin)](Answer answer) {
    respond(request.get(), answer.status, "application/json", json::write(answer.body),
            origin.empty() ? nullptr : origin.c_str());
  };
}

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

}  // namespace

Status missing_window(std::string_view label) {
  return fail("no window labelled \"" + std::string(label) + "\"");
}

// ---- the main-thread queue ----

bool GtkApp::Impl::enqueue(Task task) {
  std::unique_lock lock(queue_mutex);
  if (closed) {
    lock.unlock();
    if (task.cancel) task.cancel();
    return false;
  }
  queue.push_back(std::move(task));
  if (drain_source == 0)
    drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  return true;
}

gboolean GtkApp::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<Task> tasks;
  {
    std::lock_guard lock(impl->queue_mutex);
    tasks.swap(impl->queue);
    impl->drain_source = 0;
  }
  for (Task& t : tasks) t.run();
  return G_SOURCE_REMOVE;
}

void GtkApp::Impl::close_queue() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(queue_mutex);
    closed = true;
    tasks.swap(queue);
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
  }
  for (Task& t : tasks)
    if (t.cancel) t.cancel();
}

// ---- windows ----

WindowRec* GtkApp::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowRec* GtkApp::Impl::find_by_view(WebKitWebView* view) {
  for (auto& [label, rec] : windows)
    if (rec->view == view) return rec.get();
  return nullptr;
}

WindowRec* GtkApp::Impl::find_by_window(GtkWidget* window) {
  for (auto& [label, rec] : windows)
    if (rec->window == window) return rec.get();
  return nullptr;
}

void GtkApp::Impl::record_geometry(WindowRec& rec) {
  if (!rec.tracked || !rec.recording || !window_state ||
      !window_state->settings().tracks(rec.label))
    return;
  // An unmapped window (hidden, or on its way out) reports its default size,
  // not the one the user gave it.
  if (!gtk_widget_get_mapped(rec.window)) return;
  WindowGeometry g;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(rec.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(rec.window), &w, &h);
  g.position = Position{x, y};
  g.size = Size{w, h};
  g.maximized = gtk_window_is_maximized(GTK_WINDOW(rec.window));
  window_state->record(rec.label, g);
}

void GtkApp::Impl::apply_geometry(WindowRec& rec, const WindowGeometry& g) {
  GtkWindow* win = GTK_WINDOW(rec.window);
  if (g.size) {
    if (gtk_widget_get_realized(rec.window))
      gtk_window_resize(win, g.size->width, g.size->height);
    else
      gtk_window_set_default_size(win, g.size->width, g.size->height);
  }
  if (g.position) gtk_window_move(win, g.position->x, g.position->y);
  if (g.maximized) gtk_window_maximize(win);
}

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return FALSE; }

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  WindowRec* rec = impl->find_by_window(widget);
  if (rec == nullptr) return;
  impl->record_geometry(*rec);
  std::string label = rec->label;
  // Sub-frames and pages of this window lose their listeners and images.
  impl->router->events().forget(label);
  std::erase_if(impl->images, [&](const auto& entry) { return entry.second.owner == label; });
  impl->windows.erase(label);
  if (impl->tearing_down) return;
  // Decided before the handler runs: windows it destroys in turn ask for
  // the exit themselves, and the last window's close asks exactly once.
  bool last = impl->windows.empty();
  RunEvent event = WindowDestroyed{label};
  impl->fire(event);
  if (last) impl->request_exit(std::nullopt);
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  if (WindowRec* rec = impl->find_by_window(widget)) impl->record_geometry(*rec);
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  if (WindowRec* rec = impl->find_by_window(widget)) impl->record_geometry(*rec);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WindowRec* rec = impl->find_by_view(view);
  if (rec == nullptr || !rec->config.hooks.navigation) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto hook = rec->config.hooks.navigation;
  if (!hook(*impl->self, uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  WindowRec* rec = impl->find_by_view(view);
  if (rec == nullptr) return;
  // The page's requested features are only known now. WebKit gives a
  // position the page left out as 0,0, which cannot be told from the corner
  // asked for, so the position is applied as given: a page that asks for the
  // corner gets it rather than wherever a window manager would choose.
  if (!rec->config.position && !rec->config.inner_size) {
    GdkRectangle g{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &g);
    gtk_window_move(GTK_WINDOW(rec->window), g.x, g.y);
    if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(rec->window), g.width, g.height);
  }
  if (rec->config.visible) gtk_widget_show_all(rec->window);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  WindowRec* rec = impl->find_by_view(view);
  if (rec == nullptr) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowRequest request;
  request.url = uri ? uri : "";
  request.opener = std::make_shared<Opener>(view);
  // A copy: the hook may close windows, this one included.
  auto hook = rec->config.hooks.new_window;
  NewWindowAnswer answer = hook ? hook(*impl->self, request) : NewWindowAnswer::allow();
  std::string label;
  switch (answer.kind) {
    case NewWindowAnswer::Kind::deny: return nullptr;
    case NewWindowAnswer::Kind::create: label = answer.label; break;
    case NewWindowAnswer::Kind::allow: {
      // A plain framework window, not one of the shell's.
      WindowConfig config;
      label = "window-" + std::to_string(impl->unlabelled_windows++);
      config.label = label;
      config.url = PageUrl::external(request.url);
      config.opener = request.opener;
      if (auto created = impl->create_window(std::move(config), false); !created) {
        support::diagnostic("cannot open a new window: " + created.error());
        return nullptr;
      }
      break;
    }
  }
  WindowRec* target = impl->find(label);
  return target ? GTK_WIDGET(target->view) : nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The new page replaces the old one with all its frames, whose
    // listeners go with them; a page back from the page cache tells its own
    // again. The drop guard belongs to the document, so each page gets it.
    if (WindowRec* rec = impl->find_by_view(view)) {
      impl->router->events().forget(rec->label);
      if (!rec->config.drag_drop)
        webkit_web_view_evaluate_javascript(view, drop_guard_script, -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  WindowRec* rec = impl->find_by_view(view);
  if (rec == nullptr || !rec->config.hooks.page_load) return;
  auto hook = rec->config.hooks.page_load;
  hook(*impl->self, rec->label,
       event == WEBKIT_LOAD_STARTED ? PageLoad::started : PageLoad::finished, view_uri(view));
}

void on_title(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  WebKitWebView* view = WEBKIT_WEB_VIEW(object);
  WindowRec* rec = impl->find_by_view(view);
  if (rec == nullptr || !rec->config.hooks.title_changed) return;
  const char* title = webkit_web_view_get_title(view);
  auto hook = rec->config.hooks.title_changed;
  hook(*impl->self, rec->label, title ? title : "");
}

void on_view_close(WebKitWebView* view, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  if (WindowRec* rec = impl->find_by_view(view)) gtk_widget_destroy(rec->window);
}

}  // namespace

Status GtkApp::Impl::create_window(WindowConfig config, bool tracked) {
  if (exit_decided) return fail("the event loop is not running");
  if (!desktop::valid_name(config.label))
    return fail("invalid window label \"" + config.label + "\"");
  if (find(config.label) != nullptr)
    return fail("a window labelled \"" + config.label + "\" already exists");
  WebKitWebView* view = nullptr;
  const bool opened_by_page = static_cast<bool>(config.opener);
  if (opened_by_page) {
    auto* opener = static_cast<Opener*>(config.opener.get());
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener->view.get()));
  } else {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                        "user-content-manager", content.get(), "settings",
                                        settings.get(), nullptr));
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  if (config.inner_size)
    gtk_window_set_default_size(GTK_WINDOW(window), config.inner_size->width,
                                config.inner_size->height);
  if (config.position) gtk_window_move(GTK_WINDOW(window), config.position->x, config.position->y);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->window = window;
  rec->view = view;
  rec->config = std::move(config);
  // The new view is related to its opener already; holding the opener
  // longer would keep a closed window's view alive with this one.
  rec->config.opener.reset();
  rec->tracked = tracked;
  WindowRec& r = *rec;
  windows.emplace(r.label, std::move(rec));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);

  if (tracked && window_state && window_state->settings().restores_on_create(r.label)) {
    if (auto saved = window_state->saved(r.label)) apply_geometry(r, *saved);
  }
  r.recording =
      !window_state || std::ranges::find(window_state->settings().skip_initial_state, r.label) ==
                           window_state->settings().skip_initial_state.end();

  if (!opened_by_page) {
    std::string uri = r.config.url.kind == PageUrl::Kind::app
                          ? std::string(app_origin) + "/" + r.config.url.value
                          : r.config.url.value;
    webkit_web_view_load_uri(view, uri.c_str());
  }
  gtk_widget_show(GTK_WIDGET(view));
  // A view opened by a page's request shows when WebKit says it is ready.
  if (r.config.visible && !opened_by_page) gtk_widget_show_all(window);
  return {};
}

void GtkApp::Impl::fire(RunEvent& event) {
  if (handler) handler(*self, event);
}

void GtkApp::Impl::request_exit(std::optional<int> code) {
  if (exit_decided) return;
  RunEvent event = ExitRequested{code};
  fire(event);
  if (std::get<ExitRequested>(event).held_back) return;
  exit_decided = true;
  exit_code = code.value_or(0);
  if (window_state) {
    for (auto& [label, rec] : windows) record_geometry(*rec);
    if (auto saved = window_state->save(); !saved)
      support::diagnostic("window state: cannot save: " + saved.error());
  }
  if (loop != nullptr) g_main_loop_quit(loop);
}

// ---- the URI schemes ----

namespace {

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(app_origin) + "/";
  if (!uri.starts_with(prefix)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path ? path : "/";
  auto content = impl->builder.context.assets.get(key);
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  respond(request, 200, content_type(key), std::move(*content), nullptr);
}

// The arguments' text; reading stops once it is longer than any call may
// carry, which the router refuses.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  auto stream = GPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > max_args_bytes) break;
  }
  return body;
}

void allow_post(WebKitURISchemeRequest* request, const std::string& origin) {
  auto response = response_of({}, 204);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty())
    soup_message_headers_replace(h, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_replace(h, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_replace(h, "Access-Control-Allow-Headers", "Content-Type");
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Turns a page's request into a call of the router, and its answer into the
// response.
void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  std::string method_text = method ? method : "";

  if (method_text == "OPTIONS") return allow_post(request, origin);
  Reply reply = reply_to(request, origin);
  if (method_text != "POST")
    return reply(Answer{405, json::Value("command calls are POST requests")});
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::optional<std::string> window;
  if (WindowRec* rec = view ? impl->find_by_view(view) : nullptr) window = rec->label;

  if (const char* uri = webkit_uri_scheme_request_get_uri(request);
      uri != nullptr && std::string_view(uri).starts_with(events_prefix)) {
    return impl->router->next_events(std::string(uri + events_prefix.size()), window, origin,
                                     std::move(reply));
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* decoded = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
  std::string command = decoded ? decoded : "";
  g_free(decoded);
  if (command.starts_with("/")) command.erase(0, 1);
  impl->router->call(Request{std::move(command), read_body(request), std::move(window), origin},
                     std::move(reply));
}

}  // namespace

// ---- GtkApp ----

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

GtkApp::~GtkApp() {
  impl_->tearing_down = true;
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  // Close the queue before joining the command threads: one of them may be
  // waiting for the main thread, and a closed queue answers it at once.
  impl_->close_queue();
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
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto impl = std::make_unique<Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->builder = std::move(builder);
  const Context& ctx = impl->builder.context;
  if (!ctx.icon_rgba.empty() && ctx.icon_width > 0 && ctx.icon_height > 0 &&
      ctx.icon_rgba.size() == static_cast<std::size_t>(ctx.icon_width) * ctx.icon_height * 4) {
    auto icon = GPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                                 ctx.icon_height, ctx.icon_width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  // GLib takes the name once per process.
  static std::once_flag named;
  if (!ctx.config.product_name.empty())
    std::call_once(named, [&] { g_set_application_name(ctx.config.product_name.c_str()); });

  impl->web_context = GPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  WebKitWebContext* web_context = impl->web_context.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  std::string app(app_scheme), ipc(ipc_scheme);
  webkit_web_context_register_uri_scheme(web_context, app.c_str(), on_app_scheme, impl.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context, ipc.c_str(), on_ipc_scheme, impl.get(),
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, app.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());

  impl->content = GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content.get(), script);
  webkit_user_script_unref(script);
  impl->settings = GPtr<WebKitSettings>::adopt(webkit_settings_new());

  if (impl->builder.window_state) {
    impl->window_state = std::make_unique<WindowStateStore>(*impl->builder.window_state);
    impl->window_state->load();
  }
  impl->pool = std::make_unique<CommandPool>(4, 64);
  return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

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
  return impl_->with_window(label, [](WindowRec& rec) {
    gtk_widget_show_all(rec.window);
    gtk_window_present(GTK_WINDOW(rec.window));
  });
}

Status GtkApp::close_window(std::string_view label) {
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

Result<std::filesystem::path> GtkApp::resource_dir() {
  if (!impl_->builder.resource_dir.empty()) return impl_->builder.resource_dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the executable: " + ec.message());
  return exe.parent_path();
}

Result<json::Value> GtkApp::eval_json(std::string_view label, std::string_view body,
                                      std::chrono::milliseconds bound) {
  if (impl_->on_main()) return fail("eval_json waits for the main thread; call it from another");
  auto promise = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = promise->get_future();
  struct Pending {
    std::shared_ptr<std::promise<Result<json::Value>>> promise;
  };
  std::string l(label), source(body);
  bool queued = impl_->enqueue(Task{
      [this, promise, l, source] {
        WindowRec* rec = impl_->find(l);
        if (rec == nullptr) {
          promise->set_value(fail(missing_window(l).error()));
          return;
        }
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
  if (future.wait_for(bound) != std::future_status::ready) return fail("the page did not answer");
  return future.get();
}

const CommandTable& GtkApp::builtin_commands() const { return impl_->router->table(); }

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
