// Test peer: owns org.freedesktop.Notifications on the session bus named by
// DBUS_SESSION_BUS_ADDRESS, prints "ready" once it holds the name, then one
// line per Notify call: the call's parameters in GVariant text form.
// With --markup it announces the "body-markup" capability.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// Notify's eight inputs match the (susssasa{sv}i) type that the test parses each printed line
// with, so summary and body are children 3 and 4.
const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// markup is set once from argv before the loop runs; next_id counts Notify replies 1, 2, 3 and so
// on.
bool markup = false;
guint next_id = 1;

// The method name decides the reply. Any name other than GetCapabilities and Notify is answered as
// GetServerInformation, the only other method in the introspection.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "GetCapabilities") == 0) {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    // "body-markup" is announced only with --markup; the test expects the client to escape the
    // body only then.
    if (markup) g_variant_builder_add(&caps, "s", "body-markup");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (std::strcmp(method, "Notify") == 0) {
    gchar* text = g_variant_print(params, TRUE);
    std::printf("%s\n", text);
    // stdout goes to a pipe, so without the flush a line could sit in the buffer and the test's 20
    // s read would time out.
    std::fflush(stdout);
    g_free(text);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "test-server", "qor", "1", "1.2"));
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The object is registered when the connection comes up, before "ready" is printed on name
  // acquisition, so Notify calls find a handler.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &kVtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Losing or failing to get the name ends the loop, and main then returns 1; the process has no
// successful exit path.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  markup = argc > 1 && std::strcmp(argv[1], "--markup") == 0;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
