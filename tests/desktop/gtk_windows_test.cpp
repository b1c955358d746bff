// Windows under their labels, the hooks, the exit protocol and window
// geometry that outlives the process, all on a real display.

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "desktop/window_state.hpp"
#include "gtk_harness.hpp"

// Last: Xlib's macros would rename names of the project and of the tests.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None

namespace {

using harness::text;
namespace fs = std::filesystem;

using harness::window;

TEST(Windows, ShowTitleLoopThreadAndIcon) {
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  std::thread::id loop_thread = std::this_thread::get_id();
  harness::run(**app, [&](desktop::GtkApp& a) {
    // Labels themselves are held to the fake's in the shared suite.
    ASSERT_TRUE(a.create_window(window("main", "about:blank", false)));
    EXPECT_FALSE(a.geometry("main")->visible);
    ASSERT_TRUE(a.show_window("main"));
    EXPECT_TRUE(a.geometry("main")->visible);
    ASSERT_TRUE(a.set_title("main", "Вестрел AI — агент"));
    EXPECT_EQ(a.geometry("main")->title, "Вестрел AI — агент");
    // Posted tasks run on the thread that runs the loop.
    std::promise<std::thread::id> ran_on;
    ASSERT_TRUE(a.post([&] { ran_on.set_value(std::this_thread::get_id()); }));
    EXPECT_EQ(ran_on.get_future().get(), loop_thread);
    ASSERT_TRUE(harness::wait_for([&] {
      return a.geometry("main")->size == desktop::Size{400, 300};
    }));
    // Every window gets the logo's own pixels as its icon.
    std::promise<std::string> icon;
    ASSERT_TRUE(a.post([&] {
      GList* icons = gtk_window_get_default_icon_list();
      std::string pixels;
      if (icons != nullptr) {
        auto* pixbuf = static_cast<GdkPixbuf*>(icons->data);
        int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        if (gdk_pixbuf_get_has_alpha(pixbuf) && w == 512 && h == 512)
          for (int y = 0; y < h; ++y)
            pixels.append(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)) +
                              static_cast<std::size_t>(y) * stride,
                          static_cast<std::size_t>(w) * 4);
      }
      g_list_free(icons);
      icon.set_value(std::move(pixels));
    }));
    std::string got = icon.get_future().get();
    auto logo = assets::icon_rgba();
    EXPECT_EQ(got.size(), 1048576u);
    EXPECT_TRUE(got == std::string(reinterpret_cast<const char*>(logo.data()), logo.size()));
  });
}

// A drag source of the test's own on a window of its own, offering a file
// (text/uri-list) or text; the pointer is moved through XTest, as a hand
// would move it.
struct DragSource {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  std::string uri;  // offered when `file`, else the text
  std::string text;
  bool file = true;
  std::atomic<bool> begun{false}, ended{false};
  std::atomic<bool> taken{false};  // the window under the pointer would take the drop

  void offer(bool as_file) {
    file = as_file;
    begun = ended = taken = false;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (as_file)
      gtk_target_list_add_uri_targets(targets, 0);
    else
      gtk_target_list_add_text_targets(targets, 0);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
  }
  static void on_begin(GtkWidget*, GdkDragContext* context, gpointer self) {
    static_cast<DragSource*>(self)->begun = true;
    g_signal_connect(context, "action-changed", G_CALLBACK(on_action), self);
  }
  static void on_action(GdkDragContext*, GdkDragAction action, gpointer self) {
    static_cast<DragSource*>(self)->taken = action != 0;
  }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer self) {
    static_cast<DragSource*>(self)->ended = true;
  }
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer self) {
    auto* source = static_cast<DragSource*>(self);
    if (source->file) {
      gchar* uris[] = {source->uri.data(), nullptr};
      gtk_selection_data_set_uris(data, uris);
    } else {
      gtk_selection_data_set_text(data, source->text.c_str(), -1);
    }
  }
  void open(int x, int y) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 150, 100);
    gtk_window_move(GTK_WINDOW(window), x, y);
    box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), this);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), this);
    gtk_widget_show_all(window);
  }
};

// Drops onto a page: the page's own drag-and-drop gets files and text in
// every window; a file the page leaves alone WebKit would load in its place,
// which a window without its own drop handling (the main window) never does.
TEST(Windows, DropsReachThePageAndNeverReplaceItWhereDropHandlingIsOff) {
  harness::PageServer server;
  const std::string page =
      "<!doctype html><meta charset=utf-8><title>drops</title>"
      "<style>html, body { margin: 0; height: 100%; }</style><script>"
      "window.seen = new Set(); window.dropped = null;"
      "const accept = location.pathname === '/accept';"
      "for (const type of ['dragenter', 'dragover'])"
      "  document.addEventListener(type, e => { seen.add(type); if (accept) e.preventDefault(); });"
      "document.addEventListener('drop', e => {"
      "  seen.add('drop'); if (!accept) return; e.preventDefault();"
      "  dropped = {files: Array.from(e.dataTransfer.files, f => f.name),"
      "             types: Array.from(e.dataTransfer.types), text: "
      "e.dataTransfer.getData('text/plain')};"
      "});</script><p>drop here</p>";
  server.page("/accept", page);
  server.page("/ignore", page);
  fs::path dir = fs::temp_directory_path() / ("desktop-drops-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "dropped.txt") << "dropped file";
  gchar* file_uri = g_filename_to_uri((dir / "dropped.txt").c_str(), nullptr, nullptr);
  DragSource source;
  source.uri = file_uri;
  source.text = "dropped text";
  g_free(file_uri);

  // Away from the corner where other suites' windows open on a shared screen.
  const desktop::Position source_at{1150, 650}, target_at{1150, 800};
  struct {
    const char* label;
    bool drag_drop;
    const char* path;
    bool file;
    const char* expected;  // what the page's drop saw, or "stayed"
  } cases[] = {
      {"main", false, "/accept", true, "true"},   {"main", false, "/accept", false, "dropped text"},
      {"other", true, "/accept", true, "true"},   {"other", true, "/accept", false, "dropped text"},
      {"main", false, "/ignore", true, "stayed"},
  };
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  std::mutex mutex;
  std::vector<std::string> navigations;
  harness::run(
      **app,
      [&](desktop::GtkApp& a) {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        auto pointer = [&](int x, int y) {
          XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
          XFlush(display);
        };
        auto button = [&](bool down) {
          XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
          XFlush(display);
        };
        std::promise<void> opened;
        ASSERT_TRUE(a.post([&] {
          source.open(source_at.x, source_at.y);
          opened.set_value();
        }));
        opened.get_future().get();
        for (const auto& c : cases) {
          SCOPED_TRACE(std::string(c.label) + " " + c.path + (c.file ? " file" : " text"));
          {
            std::lock_guard lock(mutex);
            navigations.clear();
          }
          auto config = window(c.label, server.url("127.0.0.1", c.path));
          config.position = target_at;
          config.drag_drop = c.drag_drop;
          config.hooks.navigation = [&](desktop::App&, const std::string& url) {
            std::lock_guard lock(mutex);
            navigations.push_back(url);
            return !url.starts_with("file:");
          };
          ASSERT_TRUE(a.create_window(config));
          ASSERT_TRUE(harness::wait_loaded(a, c.label, c.path));
          ASSERT_TRUE(
              harness::wait_for([&] { return a.geometry(c.label)->position == target_at; }));
          std::promise<void> offered;
          ASSERT_TRUE(a.post([&] {
            source.offer(c.file);
            offered.set_value();
          }));
          offered.get_future().get();

          // Press on the source and move until the toolkit says a drag began,
          // then over the page until the page has seen the drag and the view
          // has said it would take it, then let go.
          pointer(source_at.x + 75, source_at.y + 50);
          button(true);
          int step = 0;
          EXPECT_TRUE(harness::wait_for([&] {
            ++step;
            pointer(source_at.x + 75 + (step % 2) * 20, source_at.y + 50 + step % 10);
            return source.begun.load();
          }));
          EXPECT_TRUE(harness::wait_for([&] {
            ++step;
            pointer(target_at.x + 200 + step % 7, target_at.y + 150 + step % 5);
            return source.taken.load() &&
                   text(a.eval_json(c.label, "return seen.has('dragover');")) == "true";
          }));
          button(false);
          EXPECT_TRUE(harness::wait_for([&] { return source.ended.load(); }));

          const std::string expected = c.expected;
          if (expected == "stayed") {
            // The page answers after the drop was dealt with, navigation and all.
            EXPECT_EQ(text(a.eval_json(c.label, "return location.pathname;")), c.path);
          } else {
            // WebKit keeps the path of a dropped file from the page's data; the
            // page sees a drop of a list of files' addresses.
            const std::string got =
                c.file ? "dropped.types.includes('text/uri-list')" : "dropped.text";
            EXPECT_TRUE(harness::wait_for([&] {
              return text(a.eval_json(c.label, "return dropped && " + got + ";")) == expected;
            })) << text(a.eval_json(c.label, "return JSON.stringify(dropped);"));
          }
          {
            // Only the page's own load went through the navigation hook.
            std::lock_guard lock(mutex);
            EXPECT_EQ(navigations, std::vector<std::string>{server.url("127.0.0.1", c.path)});
          }
          ASSERT_TRUE(a.destroy_window(c.label));
        }
        std::promise<void> closed;
        ASSERT_TRUE(a.post([&] {
          gtk_widget_destroy(source.window);
          closed.set_value();
        }));
        closed.get_future().get();
        XCloseDisplay(display);
      },
      harness::keep_without_windows);
  fs::remove_all(dir);
}

// The hooks of the main window: navigation refused, pop-outs created from
// the page's own request with its geometry, other requests left to the
// framework or denied, titles followed.
TEST(Windows, NavigationNewWindowPageLoadAndTitleHooks) {
  harness::PageServer server;
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  std::mutex mutex;
  std::vector<std::string> loads, navigations;
  std::atomic<int> popouts{0};
  std::atomic<bool> deny_next{false};
  harness::run(**app, [&](desktop::GtkApp& a) {
    auto config = window("main", server.url("127.0.0.1", "/start"));
    config.hooks.navigation = [&](desktop::App&, const std::string& url) {
      std::lock_guard lock(mutex);
      navigations.push_back(url);
      return url.find("/blocked") == std::string::npos;
    };
    config.hooks.page_load = [&](desktop::App&, const std::string& label, desktop::PageLoad e,
                                 const std::string& url) {
      std::lock_guard lock(mutex);
      loads.push_back(label + (e == desktop::PageLoad::started ? " started " : " finished ") + url);
    };
    config.hooks.new_window = [&](desktop::App& app, const desktop::NewWindowRequest& r) {
      if (r.url != "about:blank") return desktop::NewWindowAnswer::allow();
      if (deny_next) return desktop::NewWindowAnswer::deny();
      std::string label = "workspace-popout-" + std::to_string(popouts++);
      desktop::WindowConfig popout;
      popout.label = label;
      popout.url = desktop::PageUrl::external(r.url);
      popout.opener = r.opener;
      popout.position = r.position;
      popout.inner_size = r.size;
      popout.hooks.title_changed = [](desktop::App& app, const std::string& l,
                                      const std::string& t) { (void)app.set_title(l, t); };
      if (!app.create_window(popout)) return desktop::NewWindowAnswer::deny();
      return desktop::NewWindowAnswer::create(label);
    };
    ASSERT_TRUE(a.create_window(config));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/start"));
    {
      std::lock_guard lock(mutex);
      std::string start = server.url("127.0.0.1", "/start");
      EXPECT_EQ(loads,
                (std::vector<std::string>{"main started " + start, "main finished " + start}));
      EXPECT_EQ(navigations, std::vector<std::string>{start});
    }

    // Refused navigation: the page stays.
    ASSERT_TRUE(a.eval("main", "location.href = '/blocked?x';"));
    ASSERT_TRUE(harness::wait_for([&] {
      std::lock_guard lock(mutex);
      return navigations.size() == 2;
    }));
    EXPECT_EQ(text(a.eval_json("main", "return location.pathname;")), "/start");

    // A pop-out from the page's own request, placed and sized as asked,
    // scriptable by its opener (so it is the window the request opened).
    EXPECT_EQ(text(a.eval_json("main",
                               "window.pop = window.open('about:blank', '', "
                               "'left=30,top=40,width=320,height=240');"
                               "pop.document.title = 'Окно'; return pop !== null;")),
              "true");
    ASSERT_TRUE(harness::wait_for([&] { return a.has_window("workspace-popout-0"); }));
    ASSERT_TRUE(harness::wait_for([&] {
      auto g = a.geometry("workspace-popout-0");
      return g && g->visible && g->size == desktop::Size{320, 240} &&
             g->position == desktop::Position{30, 40} && g->title == "Окно";
    })) << a.geometry("workspace-popout-0")->size.width;

    // Denied: the page sees no window.
    deny_next = true;
    EXPECT_EQ(text(a.eval_json("main", "return window.open('about:blank') === null;")), "true");
    EXPECT_EQ(popouts.load(), 1);
    // Any other URL is the framework's: a window outside the shell's labels.
    EXPECT_EQ(text(a.eval_json("main", "return window.open('about:blank#x') !== null;")), "true");
    ASSERT_TRUE(harness::wait_for([&] { return a.has_window("window-0"); }));
    EXPECT_EQ(popouts.load(), 1);
  });
}

// Where a pop-out opens is the page's to say, the screen's corner included.
// Without a window manager every window lands in the corner anyway, so the
// request is seen in what the window tells a window manager: a position of
// its own (PPosition in WM_NORMAL_HINTS), which a manager would otherwise
// choose for it.
TEST(Windows, PopOutsOpenWhereThePageAsked) {
  harness::PageServer server;
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  std::atomic<int> popouts{0};
  // Whether the window titled `title` names its own position.
  auto own_position = [](desktop::GtkApp& a, const std::string& title) {
    std::promise<bool> asked;
    EXPECT_TRUE(a.post([&] {
      bool found = false;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* l = toplevels; l != nullptr; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
        if (t == nullptr || title != t || gdk == nullptr) continue;
        GdkAtom type = GDK_NONE;
        gint format = 0, length = 0;
        guchar* data = nullptr;
        if (gdk_property_get(gdk, gdk_atom_intern_static_string("WM_NORMAL_HINTS"),
                             gdk_atom_intern_static_string("WM_SIZE_HINTS"), 0, 18, FALSE, &type,
                             &format, &length, &data) &&
            data != nullptr && format == 32 && length >= static_cast<gint>(sizeof(long))) {
          constexpr long program_position = 1L << 2;
          found = (reinterpret_cast<const long*>(data)[0] & program_position) != 0;
        }
        g_free(data);
      }
      g_list_free(toplevels);
      asked.set_value(found);
    }));
    return asked.get_future().get();
  };
  harness::run(**app, [&](desktop::GtkApp& a) {
    auto config = window("main", server.url("127.0.0.1", "/start"));
    config.hooks.new_window = [&](desktop::App& app, const desktop::NewWindowRequest& r) {
      std::string label = "workspace-popout-" + std::to_string(popouts++);
      desktop::WindowConfig popout;
      popout.label = label;
      popout.title = label;
      popout.url = desktop::PageUrl::external(r.url);
      popout.opener = r.opener;
      popout.position = r.position;
      popout.inner_size = r.size;
      if (!app.create_window(popout)) return desktop::NewWindowAnswer::deny();
      return desktop::NewWindowAnswer::create(label);
    };
    ASSERT_TRUE(a.create_window(config));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "/start"));
    const desktop::Position asked[] = {{0, 0}, {0, 50}, {30, 40}};
    for (std::size_t i = 0; i < std::size(asked); ++i) {
      const auto [x, y] = asked[i];
      const std::string label = "workspace-popout-" + std::to_string(i);
      SCOPED_TRACE(label + " at " + std::to_string(x) + "," + std::to_string(y));
      EXPECT_EQ(text(a.eval_json(
                    "main", "return window.open('about:blank', '', 'left=" + std::to_string(x) +
                                ",top=" + std::to_string(y) + ",width=300,height=200') !== null;")),
                "true");
      ASSERT_TRUE(harness::wait_for([&] {
        auto g = a.geometry(label);
        return g && g->visible && g->size == desktop::Size{300, 200};
      }));
      EXPECT_EQ(a.geometry(label)->position, (desktop::Position{x, y}));
      EXPECT_TRUE(own_position(a, label));
    }
  });
}

class Persistence : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("desktop-persist-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "window-state.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  desktop::Builder builder() {
    auto b = harness::builder();
    desktop::WindowStateSettings s;
    s.file = file_;
    s.denylist = {"startup-error"};
    s.skip_initial_state = {"main"};
    s.filter = [](std::string_view l) {
      return l.size() < 17 || !l.starts_with("workspace-popout-");
    };
    b.window_state = s;
    return b;
  }

  fs::path dir_;
  std::string file_;
};

// Geometry written at exit comes back in the next run: on creation for
// ordinary windows, on request for main; the error window and pop-outs are
// never written.
TEST_F(Persistence, GeometrySurvivesTheProcess) {
  {
    auto app = desktop::GtkApp::build(builder());
    ASSERT_TRUE(app) << app.error();
    harness::run(**app, [&](desktop::GtkApp& a) {
      for (const char* label : {"main", "other", "startup-error", "workspace-popout-0"}) {
        auto c = window(label, "about:blank");
        c.position = desktop::Position{60, 70};
        c.inner_size = desktop::Size{520, 380};
        ASSERT_TRUE(a.create_window(c));
      }
      // Main is only tracked once the launcher's restore request ran.
      ASSERT_TRUE(a.restore_window_state("main"));
      // A window the framework opens for a page is none of the shell's.
      EXPECT_EQ(text(a.eval_json("other",
                                 "return window.open('about:blank#x', '', "
                                 "'left=50,top=50,width=300,height=200') !== null;")),
                "true");
      ASSERT_TRUE(harness::wait_for([&] {
        auto g = a.geometry("window-0");
        return g && g->visible && g->size == desktop::Size{300, 200};
      }));
      ASSERT_TRUE(harness::wait_for([&] {
        auto g = a.geometry("other");
        return g && g->size == desktop::Size{520, 380};
      }));
    });
  }
  auto saved = json::read([&] {
    std::ifstream in(file_);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }());
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->is_object());
  std::vector<std::string> labels;
  for (const auto& [label, entry] : *saved->as_object()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "other"}));
  EXPECT_EQ(*saved->find("other"),
            json::read(R"({"x":60,"y":70,"width":520,"height":380,"maximized":false})").value());

  // Edit the file as a user's last session would have left it.
  std::ofstream(file_) << R"({"main":{"x":15,"y":25,"width":640,"height":500,"maximized":false},)"
                          R"("other":{"x":90,"y":80,"width":300,"height":200,"maximized":false},)"
                          R"("startup-error":{"x":1,"y":1,"width":100,"height":100},)"
                          R"("window-0":{"x":1,"y":1,"width":150,"height":120}})";
  auto app = desktop::GtkApp::build(builder());
  ASSERT_TRUE(app) << app.error();
  harness::run(**app, [&](desktop::GtkApp& a) {
    for (const char* label : {"main", "other", "startup-error"})
      ASSERT_TRUE(a.create_window(window(label, "about:blank")));
    ASSERT_TRUE(harness::wait_for([&] {
      auto g = a.geometry("other");
      return g && g->size == desktop::Size{300, 200} && g->position == desktop::Position{90, 80};
    }));
    ASSERT_TRUE(harness::wait_for([&] {
      return a.geometry("startup-error")->size == desktop::Size{400, 300};
    }));
    EXPECT_EQ(text(a.eval_json("other",
                               "return window.open('about:blank#x', '', "
                               "'width=300,height=200') !== null;")),
              "true");
    ASSERT_TRUE(harness::wait_for([&] {
      auto g = a.geometry("window-0");
      return g && g->visible && g->size == desktop::Size{300, 200};
    }));
    EXPECT_EQ(a.geometry("main")->size, (desktop::Size{400, 300}));
    ASSERT_TRUE(a.restore_window_state("main"));
    ASSERT_TRUE(harness::wait_for([&] {
      auto g = a.geometry("main");
      return g && g->size == desktop::Size{640, 500} && g->position == desktop::Position{15, 25};
    }));
  });
}

TEST_F(Persistence, CorruptFileOpensWindowsAtTheirDefaults) {
  std::ofstream(file_) << "{\"other\": {\"width\": 300,";
  testing::internal::CaptureStderr();
  auto app = desktop::GtkApp::build(builder());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  // GTK itself may add warnings of its own (an accessibility bus that is
  // slow to answer on a loaded machine); the file is named in one line.
  std::size_t lines_naming_the_file = 0;
  for (std::size_t at = err.find("window state: ignoring "); at != std::string::npos;
       at = err.find("window state: ignoring ", at + 1)) {
    ++lines_naming_the_file;
    const std::size_t end = err.find('\n', at);
    EXPECT_NE(err.substr(at, end - at).find("window-state.json"), std::string::npos) << err;
  }
  EXPECT_EQ(lines_naming_the_file, 1u) << err;
  harness::run(**app, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(window("other", "about:blank")));
    ASSERT_TRUE(harness::wait_for([&] {
      return a.geometry("other")->size == desktop::Size{400, 300};
    }));
  });
}

}  // namespace
