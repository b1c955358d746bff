// The yardstick for the shell's start-up: the least a GTK 3 / WebKitGTK 4.1
// program does to show the splash page. One 1000 x 720 window, one web view,
// the page served from the executable.
//
// The splash page and the logo it shows are compiled in at build time (the
// bytes of assets/splash.html and assets/brand/logo-transparent.png, see
// embed.cmake) and served through a custom URI scheme under the same
// qor://localhost origin as the shell's built-in pages, so both programs
// load the same URL with the same bytes.
//
// When the window and its view exist and the page load has been asked for,
// one line goes to standard error:
//   "minimal: window created <n> ms after start"
// the counterpart of the shell's "#1379: splash shown <n> ms after launch";
// <n> is counted the same way, from the first statement of main.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <string>

#include "minimal_splash_assets.hpp"

namespace {

const char* const title = "Вестрел AI — агент";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const unsigned char* data = nullptr;
  gsize size = 0;
  const char* type = nullptr;
  if (path != nullptr && std::strcmp(path, "/splash.html") == 0) {
    data = splash_html;
    size = sizeof splash_html;
    type = "text/html";
  } else if (path != nullptr && std::strcmp(path, "/logo-transparent.png") == 0) {
    data = logo_png;
    size = sizeof logo_png;
    type = "image/png";
  }
  if (data == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Static bytes: the stream reads them in place.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "qor", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qor://localhost/splash.html");

  // Taken at the point where the shell takes its own: the window exists and
  // its page is asked for, showing it comes next.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::string line = "minimal: window created " + std::to_string(ms) + " ms after start\n";
  (void)!::write(2, line.data(), line.size());

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
