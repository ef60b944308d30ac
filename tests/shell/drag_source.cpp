// Test helper: drags one file from a small window of its own onto the point
// (x, y) of the screen, driving the pointer through XTest, as a file manager
// would, then exits. Used by smoke.py under Xvfb.
//
//   vl-drag-source <file> <x> <y>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string uri_list;
Display* display = nullptr;
int target_x = 0, target_y = 0;
int step = 0;
constexpr int start_x = 1200, start_y = 50, moves = 40;

gboolean tick(gpointer) {
  if (step == 0) {
    XTestFakeMotionEvent(display, -1, start_x, start_y, 0);
  } else if (step == 1) {
    XTestFakeButtonEvent(display, 1, True, 0);
  } else if (step <= moves) {
    int x = start_x + (target_x - start_x) * (step - 1) / (moves - 1);
    int y = start_y + (target_y - start_y) * (step - 1) / (moves - 1);
    XTestFakeMotionEvent(display, -1, x, y, 0);
  } else if (step == moves + 3) {
    XTestFakeButtonEvent(display, 1, False, 0);
  } else if (step > moves + 40) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  XFlush(display);
  ++step;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: vl-drag-source <file> <x> <y>\n");
    return 2;
  }
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) return 2;
  uri_list = std::string(uri) + "\r\n";
  g_free(uri);
  target_x = std::atoi(argv[2]);
  target_y = std::atoi(argv[3]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* handle = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(handle), gtk_label_new("file"));
  gtk_container_add(GTK_CONTAINER(window), handle);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 100);
  gtk_window_move(GTK_WINDOW(window), start_x - 60, start_y - 50);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(handle, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                            reinterpret_cast<const guchar*>(uri_list.data()), gint(uri_list.size()));
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Give the window time to appear before the pointer starts moving.
  g_timeout_add(1000, [](gpointer) -> gboolean {
    g_timeout_add(30, tick, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
