/* The floor under the window's cost at rest: one GTK window holding one web
   view made the way the viewer makes its own (drawn without the GPU, GTK's
   GL off, the document-viewer cache model), showing an empty page of the
   viewer's background colour, with nothing else running. Built and run by
   rest.py; prints "ready" once the page has loaded.

   cc -O2 empty_view.c $(pkg-config --cflags --libs webkit2gtk-4.1 egl) */
#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void loaded(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("ready\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  g_setenv("GDK_GL", "disable", FALSE);
  /* As the viewer's window does: this process never draws with GL, so the
     EGL loader is given an empty list of drivers once, before the web
     process (which needs its driver) is started. */
  g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", TRUE);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "empty view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitWebsiteDataManager *data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext *web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings, NULL));
  g_object_unref(settings);
  g_object_unref(web);
  GdkRGBA background = {0xe8 / 255.0, 0xea / 255.0, 0xed / 255.0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html style=\"background:#e8eaed\"><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
