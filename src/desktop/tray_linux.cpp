// The tray icon on Linux: an AppIndicator (StatusNotifierItem over D-Bus), which shows itself
// as an XEmbed status icon where no StatusNotifier host runs. GTK lives on a window thread of
// its own; the menu entries' actions run on a separate action thread. Notifications go to the
// desktop's notification service (org.freedesktop.Notifications on the session bus) from the
// window thread.

// GtkStatusIcon is deprecated in GTK 3 but is what the indicator's fallback creates.
#define GDK_DISABLE_DEPRECATION_WARNINGS

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/tray.hpp"
#include "desktop/tray_actions.hpp"
#include "desktop/tray_module.hpp"
#include "support/program_title.hpp"
#include "support/thread_start.hpp"

namespace viduvorori {

// The PNG images embedded at build time (tray_icons.cpp, generated from resources/); an
// empty span for a name that is not there. Names are lower case.
std::span<const unsigned char> tray_icon_resource(std::string_view name);

namespace {

constexpr const char* kIndicatorId = "viduvorori";
constexpr const char* kQuitLabel = "Korvani beenden";
// The status icon's name, which is also its window's class name.
constexpr const char* kStatusIconName = "viduvorori-tray";
// How long the notification service has to answer; the tray's end waits for the answers.
constexpr int kNotifyTimeoutMs = 3000;
// The warning icon's name: the normal icon's, with this added.
constexpr const char* kWarningSuffix = "-warning";

// The indicator's own fallback makes its status icon through the icon theme (which reads the
// theme's index files and the MIME database) and sets no tooltip and no name. This subclass
// makes the status icon itself, from the embedded image, with both.
struct ViduvororiIndicator {
  AppIndicator parent;
};
struct ViduvororiIndicatorClass {
  AppIndicatorClass parent_class;
};

void (*parent_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

// Where the indicator keeps its fallback status icon, the tooltip to show on it, and what the
// icon is made from.
constexpr const char* kStatusIconKey = "viduvorori-status-icon";
constexpr const char* kTooltipKey = "viduvorori-tooltip";
constexpr const char* kFallbackKey = "viduvorori-fallback";
// Where a reprint entry keeps its label's sample id.
constexpr const char* kSampleIdKey = "viduvorori-sample-id";

// The image of an embedded PNG, decoded by the PNG loader named directly (no sniffing of the
// type); null when it cannot be decoded.
GdkPixbuf* pixbuf_of(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// What the fallback status icon is made from. Owned by the tray; used on the window thread.
// The images are decoded when first needed: most runs never make the fallback icon, and the
// start does not wait for the image loader.
struct FallbackSource {
  std::span<const unsigned char> png;          // the embedded images (static)
  std::span<const unsigned char> warning_png;  // empty where there is none
  GdkPixbuf* normal = nullptr;
  GdkPixbuf* warning = nullptr;
  bool warning_shown = false;
  bool ending = false;  // the tray is being torn down: no icon is made any more

  GdkPixbuf* image() {
    if (warning_shown && !warning_png.empty()) {
      if (!warning) warning = pixbuf_of(warning_png);
      if (warning) return warning;
    }
    if (!normal) normal = pixbuf_of(png);
    return normal;
  }
};

const char* indicator_tooltip(AppIndicator* indicator) {
  const auto* tooltip =
      static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kTooltipKey));
  return tooltip ? tooltip : kProgramTitle;
}

// The tooltip on the status icon, also as its window's title (which tools and tests can read).
void set_status_icon_tooltip(GtkStatusIcon* icon, const char* tooltip) {
  gtk_status_icon_set_title(icon, tooltip);
  gtk_status_icon_set_tooltip_text(icon, tooltip);
}

// Either button on the status icon opens the indicator's menu, as the parent's icon does.
void popup_indicator_menu(GtkStatusIcon* icon, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (!menu) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, 1,
                 gtk_get_current_event_time());
}

// The image of the fallback icon, once a tray host embedded it.
void show_fallback_image(GtkStatusIcon* icon, FallbackSource& source) {
  if (!gtk_status_icon_is_embedded(icon)) return;
  if (GdkPixbuf* image = source.image()) gtk_status_icon_set_from_pixbuf(icon, image);
}

// Called by the indicator on a timer when no StatusNotifier host answered.
GtkStatusIcon* fallback_from_image(AppIndicator* indicator) {
  auto* source = static_cast<FallbackSource*>(g_object_get_data(G_OBJECT(indicator), kFallbackKey));
  // Once the program ends, an icon would only appear to go again.
  if (!source || source->ending) return nullptr;
  // The image is set once a tray host embeds the icon: where none does (a one-shot run on a
  // desktop without a tray), nothing is decoded or drawn.
  GtkStatusIcon* icon = gtk_status_icon_new();
  g_signal_connect(
      icon, "notify::embedded", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
        show_fallback_image(GTK_STATUS_ICON(object), *static_cast<FallbackSource*>(data));
      }),
      source);
  gtk_status_icon_set_name(icon, kStatusIconName);
  set_status_icon_tooltip(icon, indicator_tooltip(indicator));
  g_signal_connect(icon, "activate", G_CALLBACK(popup_indicator_menu), indicator);
  g_signal_connect(icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* status_icon, guint, guint, gpointer data) {
                     popup_indicator_menu(status_icon, data);
                   }),
                   indicator);
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
  return icon;
}

// The indicator drops its status icon (a host came, or the indicator goes).
void unfallback_forgetting(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
  if (parent_unfallback) parent_unfallback(indicator, icon);
}

void indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  parent_unfallback = indicator_class->unfallback;  // copied from the parent class
  indicator_class->fallback = fallback_from_image;
  indicator_class->unfallback = unfallback_forgetting;
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "ViduvororiIndicator", sizeof(ViduvororiIndicatorClass),
      indicator_class_init, sizeof(ViduvororiIndicator), nullptr, GTypeFlags{});
  return type;
}

// A private icon-theme directory holding the tray's image; removed with its owner.
class IconDir {
 public:
  IconDir() = default;
  IconDir(IconDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IconDir& operator=(IconDir&&) = delete;
  ~IconDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Writes each image `png` as `<name>.png` into a new directory.
  static std::optional<IconDir> create(
      std::span<const std::pair<std::string, std::span<const unsigned char>>> images) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("viduvorori-tray-XXXXXX", &error);
    if (!dir) {
      g_clear_error(&error);
      return std::nullopt;
    }
    IconDir icon_dir;
    icon_dir.path_ = dir;
    g_free(dir);
    for (const auto& [name, png] : images) {
      const auto file = icon_dir.path_ / (name + ".png");
      if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()),
                               static_cast<gssize>(png.size()), &error)) {
        g_clear_error(&error);
        return std::nullopt;
      }
    }
    return icon_dir;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// GDK's handler of a broken X connection ends the whole process from the tray's thread;
// this one returns, and Xlib then calls the display's exit handler, which is the tray's.
int keep_running_on_io_error(Display*) { return 0; }

class GtkTray final : public Tray {
 public:
  GtkTray(IconDir icon_dir, std::span<const unsigned char> png,
          std::span<const unsigned char> warning_png, Sender<TrayMessage> sender,
          Sender<ReprintRequest> reprints, std::optional<Sender<StopCause>> stops)
      : icon_dir_(std::move(icon_dir)),
        actions_(std::move(sender), std::move(reprints)),
        stops_(std::move(stops)) {
    fallback_.png = png;
    fallback_.warning_png = warning_png;
  }

  // Starts the window thread and waits until the icon is set up there, or has failed.
  std::optional<std::string> start(std::string icon_name) {
    return start_and_await<std::string>(
        window_thread_, [this, icon_name = std::move(icon_name)](StartReport<std::string>& report) {
          run_window(icon_name, report);
        });
  }

  ~GtkTray() override {
    if (!window_thread_.joinable()) return;
    // After every notification handed over before: idle callbacks run in order.
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkTray*>(self)->tear_down();
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(state_mutex_);
    state_changed_.wait(lock, [&] { return window_ended_ || display_lost_; });
    if (window_ended_) {
      lock.unlock();
      window_thread_.join();
    } else {
      // The window thread is parked for good (see display_lost); the process ends soon.
      window_thread_.detach();
    }
    // Then actions_ stops its thread and icon_dir_ removes the image.
  }

  void show_status(TrayStatus status) override {
    {
      std::lock_guard lock(state_mutex_);
      status_ = std::move(status);
    }
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkTray*>(self)->apply_status();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void offer_reprints(std::vector<ReprintEntry> entries) override {
    {
      std::lock_guard lock(state_mutex_);
      reprints_ = std::move(entries);
    }
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkTray*>(self)->apply_reprints();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void notify(TrayNotification notification, NotificationDone done) override {
    auto pending = std::make_unique<PendingNotification>(
        PendingNotification{this, std::move(notification), std::move(done)});
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
          pending->tray->send_notification(std::move(pending));
          return G_SOURCE_REMOVE;
        },
        pending.release());
  }

 private:
  struct PendingNotification {
    GtkTray* tray;
    TrayNotification notification;
    NotificationDone done;
  };

  // On the window thread: hands the notification to the desktop's notification service. Its
  // answer comes to notification_answered.
  void send_notification(std::unique_ptr<PendingNotification> pending) {
    if (!bus_) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) {
        pending->done(std::unexpected(std::string(error ? error->message : "no session bus")));
        g_clear_error(&error);
        return;
      }
    }
    const TrayNotification& notification = pending->notification;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const guchar urgency = notification.urgency == NotificationUrgency::Critical ? 2 : 1;
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
    // The service may read the body as markup.
    gchar* body = g_markup_escape_text(notification.text.c_str(), -1);
    GVariant* arguments = g_variant_new(
        "(susss@asa{sv}i)", kProgramTitle, 0u, icon_file_.c_str(), notification.title.c_str(), body,
        g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), &hints, -1);
    g_free(body);
    ++notifications_pending_;
    g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", arguments,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr,
                           notification_answered, pending.release());
  }

  // On the window thread, with the service's answer (or the bus's error, or the timeout).
  static void notification_answered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
      g_variant_unref(reply);
      pending->done({});
    } else {
      pending->done(std::unexpected(std::string(error ? error->message : "no answer")));
      g_clear_error(&error);
    }
    GtkTray* tray = pending->tray;
    if (--tray->notifications_pending_ == 0 && tray->tearing_down_) tray->finish_tear_down();
  }

  // On the window thread: shows the last status handed over.
  void apply_status() {
    if (!indicator_ || tearing_down_) return;
    TrayStatus status;
    {
      std::lock_guard lock(state_mutex_);
      status = status_;
    }
    const std::string icon = status.warning ? icon_name_ + kWarningSuffix : icon_name_;
    app_indicator_set_icon_full(indicator_, icon.c_str(), kProgramTitle);
    app_indicator_set_title(indicator_, status.tooltip.c_str());
    g_object_set_data_full(G_OBJECT(indicator_), kTooltipKey, g_strdup(status.tooltip.c_str()),
                           g_free);
    fallback_.warning_shown = status.warning;
    if (auto* fallback =
            static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator_), kStatusIconKey))) {
      set_status_icon_tooltip(fallback, status.tooltip.c_str());
      show_fallback_image(fallback, fallback_);
    }
  }

  // On the window thread: the reprint entry and its submenu of the entries handed over last.
  void apply_reprints() {
    if (!menu_ || tearing_down_) return;
    std::vector<ReprintEntry> entries;
    {
      std::lock_guard lock(state_mutex_);
      entries = reprints_;
    }
    if (!reprint_item_) {
      reprint_item_ = gtk_menu_item_new_with_label(kReprintLabel);
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), reprint_item_, 0);
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), separator, 1);
      gtk_widget_show(reprint_item_);
      gtk_widget_show(separator);
    }
    GtkWidget* submenu = nullptr;
    if (!entries.empty()) {
      submenu = gtk_menu_new();
      for (const auto& entry : entries) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data_full(G_OBJECT(item), kSampleIdKey, g_strdup(entry.sample_id.c_str()),
                               g_free);
        g_signal_connect(
            item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
              const auto* id =
                  static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), kSampleIdKey));
              static_cast<GtkTray*>(self)->actions_.post_reprint(ReprintRequest{id ? id : ""});
            }),
            this);
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
      }
      gtk_widget_show_all(submenu);
    }
    // The submenu shown before goes with this.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(reprint_item_), submenu);
    gtk_widget_set_sensitive(reprint_item_, submenu != nullptr);
  }

  // On the window thread.
  void run_window(const std::string& icon_name, StartReport<std::string>& report) {
    // A tray icon needs no OpenGL. Without this GDK probes the GL visuals at start, which on
    // a machine without a GPU loads a software renderer with LLVM: about 55 MB of resident
    // memory for nothing. GDK reads the variable only here, and the main thread waits for
    // this start-up, so it is set for the moment of the call alone (a user's own setting
    // stays) and the print program never sees it.
    const bool own_gl_setting = g_getenv("GDK_GL") == nullptr;
    if (own_gl_setting) g_setenv("GDK_GL", "disable", TRUE);
    // gtk_init_check touches no global state of ours and fails cleanly without a display.
    const bool initialised = gtk_init_check(nullptr, nullptr);
    if (own_gl_setting) g_unsetenv("GDK_GL");
    if (!initialised) {
      report.failed("Cannot open display");
      return;
    }
    if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
      XSetIOErrorHandler(keep_running_on_io_error);
      XSetIOErrorExitHandler(
          gdk_x11_display_get_xdisplay(display),
          [](Display*, void* self) { static_cast<GtkTray*>(self)->display_lost(); }, this);
    }
    icon_name_ = icon_name;
    icon_file_ = (icon_dir_.path() / (icon_name + ".png")).string();
    indicator_ = static_cast<AppIndicator*>(g_object_new(
        indicator_type(), "id", kIndicatorId, "category", "ApplicationStatus", "icon-name",
        icon_name.c_str(), "icon-theme-path", icon_dir_.path().c_str(), nullptr));
    if (!indicator_) {
      report.failed("Error creating the tray icon");
      release_widgets();
      return;
    }
    g_object_set_data(G_OBJECT(indicator_), kFallbackKey, &fallback_);
    app_indicator_set_title(indicator_, kProgramTitle);

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* quit_item = gtk_menu_item_new_with_label(kQuitLabel);
    if (!menu_ || !quit_item) {
      report.failed("Error inserting menu item");
      release_widgets();
      return;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_item);
    g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<GtkTray*>(self)->actions_.post_quit();
                     }),
                     this);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    report.started();
    gtk_main();
    std::lock_guard lock(state_mutex_);
    window_ended_ = true;
    state_changed_.notify_all();  // under the lock: the destructor may be waiting to go on
  }

  // On the window thread, inside Xlib, when the connection to the display broke (the X
  // server ended, the session closed). Asks the main task to end like the quit entry would.
  // Neither Xlib nor GDK can go on from here (their event loops would spin on the dead
  // connection, and GDK's own way out is exit()), so the window thread parks here for the rest
  // of the process, touching nothing of the tray any more; the destructor lets it go.
  [[noreturn]] void display_lost() {
    if (stops_) stops_->send(StopCause::DisplayLost);
    {
      std::lock_guard lock(state_mutex_);
      display_lost_ = true;
      state_changed_.notify_all();  // under the lock: the destructor may be waiting to go on
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

  // On the window thread, posted by the destructor: once the notification service has
  // answered every notification (each answer comes within kNotifyTimeoutMs).
  void tear_down() {
    tearing_down_ = true;
    fallback_.ending = true;
    if (notifications_pending_ == 0) finish_tear_down();
  }

  void finish_tear_down() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    release_widgets();
    g_clear_object(&bus_);
    // The icon's window must be gone from the X server when the destructor returns.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    gtk_main_quit();
  }

  void release_widgets() {
    if (indicator_) g_object_unref(indicator_);  // removes the icon (and its fallback)
    indicator_ = nullptr;
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = nullptr;
    reprint_item_ = nullptr;  // went with the menu
    g_clear_object(&fallback_.normal);
    g_clear_object(&fallback_.warning);
  }

  IconDir icon_dir_;
  ActionThread actions_;
  std::optional<Sender<StopCause>> stops_;
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool window_ended_ = false;  // gtk_main has returned
  bool display_lost_ = false;  // the window thread is parked for good
  std::thread window_thread_;
  // Owned by the window thread.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_name_;               // the normal icon's name in the icon directory
  std::string icon_file_;               // the image, also shown with notifications
  TrayStatus status_;                   // under state_mutex_: the last status handed over
  std::vector<ReprintEntry> reprints_;  // under state_mutex_: the last entries handed over
  GtkWidget* reprint_item_ = nullptr;   // "Etikett erneut drucken", once offered
  FallbackSource fallback_;
  GDBusConnection* bus_ = nullptr;  // the session bus, once a notification was sent
  int notifications_pending_ = 0;   // sent and not yet answered
  bool tearing_down_ = false;
};

}  // namespace

extern "C" [[gnu::visibility("default")]] void viduvorori_tray_create(
    std::string_view icon_name, std::optional<Sender<StopCause>>& stops,
    std::expected<TrayParts, std::string>& result) {
  const auto png = tray_icon_resource(icon_name);
  if (png.empty()) {
    result = std::unexpected("Error setting icon from resource");
    return;
  }
  const std::string name(icon_name);
  std::vector<std::pair<std::string, std::span<const unsigned char>>> images{{name, png}};
  // The warning look where the icon has one.
  if (const auto warning = tray_icon_resource(name + kWarningSuffix); !warning.empty()) {
    images.emplace_back(name + kWarningSuffix, warning);
  }
  auto icon_dir = IconDir::create(images);
  if (!icon_dir) {
    result = std::unexpected("Error setting icon from resource");
    return;
  }
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  auto [reprint_sender, reprint_receiver] = make_channel<ReprintRequest>(kReprintsWaiting);
  auto tray = std::make_unique<GtkTray>(
      std::move(*icon_dir), png, tray_icon_resource(name + kWarningSuffix), std::move(sender),
      std::move(reprint_sender), std::move(stops));
  if (auto failure = tray->start(std::string(icon_name))) {
    result = std::unexpected(std::move(*failure));
    return;
  }
  result = TrayParts{std::move(tray), std::move(receiver), std::move(reprint_receiver)};
}

static_assert(std::is_same_v<decltype(viduvorori_tray_create), TrayModuleEntry>);

// Asks the session bus and the display directly, without GTK: nothing is shown, and a
// display that is not there costs no more than the failed connection.
extern "C" [[gnu::visibility("default")]] void viduvorori_tray_probe_host(
    TrayHostFinding& finding) {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, nullptr);
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      finding.status_notifier_watcher = owned;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  finding.display = true;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  finding.xembed_tray = atom != None && XGetSelectionOwner(display, atom) != None;
  XCloseDisplay(display);
}

static_assert(std::is_same_v<decltype(viduvorori_tray_probe_host), TrayModuleProbeEntry>);

}  // namespace viduvorori
