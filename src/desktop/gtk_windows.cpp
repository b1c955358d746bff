// The windows: opening them, their signals and geometry, and the exit after the last one.

#include "desktop/gtk_app_impl.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/names.hpp"
#include "support/diagnostic.hpp"

namespace desktop {

Status missing_window(std::string_view label) {
  return fail("no window labelled \"" + std::string(label) + "\"");
}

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

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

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

}  // namespace desktop
