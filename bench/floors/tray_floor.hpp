// The tray part of the idle-memory floors: one indicator with one menu entry on a display, as
// the program's tray shows it; after SECONDS prints the resident memory (kB) and returns.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <fstream>
#include <string>

inline int show_tray_and_print_memory(int seconds) {
  g_setenv("GDK_GL", "disable", TRUE);  // as the program's tray does
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  AppIndicator* indicator = app_indicator_new("bench-floor", "dialog-information",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Beenden"));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer) -> gboolean {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmRSS:", 0) == 0) std::printf("%s\n", line.substr(6).c_str());
        }
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
