// A stand-in for the one osascript invocation the shell makes:
//
//   osascript -e "on run argv"
//             -e "display notification (item 2 of argv) with title (item 1 of argv)"
//             -e "end run" TITLE BODY
//
// It posts TITLE and BODY as a desktop notification over the session bus
// (org.freedesktop.Notifications) and exits 0 once the service accepted it.
// Any other script is refused rather than half-understood: exit status 2.
// No reachable notification service: exit status 1. Both say why on
// standard error.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kScript[] = {
    "-e", "on run argv", "-e", "display notification (item 2 of argv) with title (item 1 of argv)",
    "-e", "end run",
};
constexpr int kScriptArgs = sizeof kScript / sizeof kScript[0];

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 10000;

// One write so the line is not interleaved with the parent's diagnostics.
void say(const std::string& line) {
  std::string text = "osascript: " + line + "\n";
  if (fwrite(text.data(), 1, text.size(), stderr) != text.size()) {
    // Nothing else can be done when standard error itself is gone.
  }
}

bool is_notification_script(int argc, char** argv) {
  if (argc != kScriptArgs + 3) return false;
  for (int i = 0; i < kScriptArgs; ++i) {
    if (std::strcmp(argv[i + 1], kScript[i]) != 0) return false;
  }
  return true;
}

// Servers that announce "body-markup" would read "<b>" in a body as markup;
// the shell's texts are plain, so they are escaped for those servers only.
bool server_reads_markup(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool markup = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const char* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) {
    if (std::strcmp(cap, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_notification_script(argc, argv)) {
    say("unsupported script: this osascript only runs -e \"on run argv\" -e \"display "
        "notification (item 2 of argv) with title (item 1 of argv)\" -e \"end run\" "
        "followed by a title and a body");
    return 2;
  }
  const char* title = argv[kScriptArgs + 1];
  const char* body = argv[kScriptArgs + 2];

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    say(std::string("no desktop notification service is reachable: ") + error->message);
    g_error_free(error);
    return 1;
  }

  gchar* shown_body = server_reads_markup(bus) ? g_markup_escape_text(body, -1) : g_strdup(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", "qor-agent", 0u, "", title, shown_body, &actions, &hints,
                    -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_free(shown_body);
  g_object_unref(bus);
  if (reply == nullptr) {
    say(std::string("no desktop notification service is reachable: ") + error->message);
    g_error_free(error);
    return 1;
  }
  g_variant_unref(reply);
  return 0;
}
