// Test helper: a desktop notification service (org.freedesktop.Notifications) on the session
// bus that shows nothing and records every Notify call as one JSON line.
//   notification_recorder --record FILE --ready-file FILE [--refuse]
// The ready file is written once the service owns its name. With --refuse every Notify is
// answered with an error. Ends on SIGTERM or SIGINT.

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

// Notify's input arguments here must match the format string that notify_record unpacks: string,
// uint, three strings, string array, dictionary, int32.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// State shared by the D-Bus callbacks through their user-data pointer; status becomes the exit
// code.
struct Service {
  std::string record;
  std::string ready_file;
  bool refuse = false;
  // Each accepted Notify takes the next id, so replies run 1, 2, 3; refused calls take none.
  guint32 next_id = 1;
  GMainLoop* loop = nullptr;
  int status = 0;
};

nlohmann::json notify_record(GVariant* parameters) {
  const gchar* app_name = nullptr;
  guint32 replaces_id = 0;
  const gchar* app_icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 expire_timeout = 0;
  // The &s strings are borrowed from parameters and stay valid only while it does; the @ arguments
  // are new references released below.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                &body, &actions, &hints, &expire_timeout);
  nlohmann::json record = {{"app_name", app_name},
                           {"replaces_id", replaces_id},
                           {"app_icon", app_icon},
                           {"summary", summary},
                           {"body", body},
                           {"actions", g_variant_n_children(actions)},
                           {"expire_timeout", expire_timeout}};
  guchar urgency = 0;
  // The urgency hint is recorded as an integer when present with byte type, and as null otherwise.
  record["urgency"] = g_variant_lookup(hints, "urgency", "y", &urgency)
                          ? nlohmann::json(static_cast<int>(urgency))
                          : nlohmann::json(nullptr);
  g_variant_unref(actions);
  g_variant_unref(hints);
  return record;
}

void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& service = *static_cast<Service*>(data);
  const std::string_view name = method;
  if (name == "Notify") {
    // The call is recorded before the refuse check, so refused calls also appear; closing flushes
    // the line before the reply goes out.
    std::ofstream out(service.record, std::ios::app);
    out << notify_record(parameters).dump() << '\n';
    out.close();
    if (service.refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused by the test");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", service.next_id++));
  } else if (name == "GetCapabilities") {
    // The null entry ends the array that ^as reads.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "notification_recorder", "test", "0", "1.2"));
  } else {
    // CloseNotification gets an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

gboolean quit(gpointer data) {
  g_main_loop_quit(static_cast<Service*>(data)->loop);
  // Quitting the loop ends main regardless of the source being kept.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  Service service;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag that needs a value and comes last falls through to the usage error.
    if (arg == "--record" && i + 1 < argc) {
      service.record = argv[++i];
    } else if (arg == "--ready-file" && i + 1 < argc) {
      service.ready_file = argv[++i];
    } else if (arg == "--refuse") {
      service.refuse = true;
    } else {
      std::fprintf(stderr, "usage: %s --record FILE --ready-file FILE [--refuse]\n", argv[0]);
      return 2;
    }
  }
  // Both files are required; without one the exit code is 2.
  if (service.record.empty() || service.ready_file.empty()) return 2;

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return 1;
  const GDBusInterfaceVTable vtable{handle_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so calls that arrive once the name is
  // owned find a handler.
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                         &vtable, &service, nullptr, &error)) {
    std::fprintf(stderr, "cannot register: %s\n", error->message);
    return 1;
  }
  service.loop = g_main_loop_new(nullptr, FALSE);
  // Owning the name writes the ready file, which is the signal that Notify calls can now be
  // recorded; losing the name sets status 1 and stops the loop.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto& service = *static_cast<Service*>(data);
        std::ofstream(service.ready_file) << "ready\n";
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto& service = *static_cast<Service*>(data);
        std::fprintf(stderr, "the name is taken\n");
        service.status = 1;
        g_main_loop_quit(service.loop);
      },
      &service, nullptr);
  // SIGTERM and SIGINT stop the loop from inside it, so the cleanup below runs before exit.
  g_unix_signal_add(SIGTERM, quit, &service);
  g_unix_signal_add(SIGINT, quit, &service);
  g_main_loop_run(service.loop);
  g_main_loop_unref(service.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return service.status;
}
