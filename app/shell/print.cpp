#include "app/shell/print.hpp"

#include <gtk/gtkunixprint.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace vl::shell {

namespace {

// What the user chose last in this run of the program, offered again by the
// next print dialog (the dialog's own choice, landscape included).
GtkPrintSettings* last_settings = nullptr;
GtkPageSetup* last_setup = nullptr;

GtkPageOrientation upright(GtkPageOrientation orientation) {
  switch (orientation) {
    case GTK_PAGE_ORIENTATION_LANDSCAPE:
      return GTK_PAGE_ORIENTATION_PORTRAIT;
    case GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE:
      return GTK_PAGE_ORIENTATION_REVERSE_PORTRAIT;
    default:
      return orientation;
  }
}

// The page setup the dialog opens with: the last choice, else the locale's
// paper. The test hooks VL_PRINT_PAPER (a GTK paper name such as "iso_a4" or
// "na_letter") and VL_PRINT_ORIENTATION ("landscape") stand for a choice made
// in the dialog.
GtkPageSetup* first_setup() {
  GtkPageSetup* setup = last_setup ? gtk_page_setup_copy(last_setup) : gtk_page_setup_new();
  const char* paper = std::getenv("VL_PRINT_PAPER");
  if (paper && *paper) {
    GtkPaperSize* size = gtk_paper_size_new(paper);
    gtk_page_setup_set_paper_size(setup, size);
    gtk_paper_size_free(size);
  }
  const char* orientation = std::getenv("VL_PRINT_ORIENTATION");
  if (orientation && std::string(orientation) == "landscape")
    gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_LANDSCAPE);
  return setup;
}

struct Watch {
  std::function<void(std::string)> failed;
  bool told = false;
};

// Hands the sheets to the web view on `chosen` paper with these settings.
void print_on(WebKitPrintOperation* op, GtkPrintSettings* settings, GtkPageSetup* chosen,
              std::function<void(std::string)> failed) {
  GtkPageSetup* sheet = sheet_setup(chosen);
  gtk_print_settings_set_orientation(settings, gtk_page_setup_get_orientation(sheet));
  gtk_print_settings_set_paper_size(settings, gtk_page_setup_get_paper_size(sheet));
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, sheet);
  g_object_unref(sheet);

  auto* watch = new Watch{std::move(failed)};
  g_object_ref(op);
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                     auto* w = static_cast<Watch*>(data);
                     if (w->told) return;
                     w->told = true;
                     w->failed(error && error->message ? error->message : "");
                   }),
                   watch);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* self, gpointer data) {
                     delete static_cast<Watch*>(data);
                     g_signal_handlers_disconnect_matched(self, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
                     g_object_unref(self);
                   }),
                   watch);
  webkit_print_operation_print(op);
}

// The test hook VL_PRINT_TO_FILE (an absolute path) stands for the user's
// choice in the dialog: once the dialog offers GTK's "Print to File" printer,
// it is chosen with that file as the output, and Print is pressed. Everything
// after the choice runs as for a user's.
void answer_with_file(GtkPrintUnixDialog* dialog, const char* target) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(target, nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  gtk_print_unix_dialog_set_settings(dialog, settings);
  g_object_unref(settings);
  // The dialog finds its printers as their back ends answer; the choice is
  // made once the file printer is the one selected. The check holds a
  // reference to the dialog, and ends with it.
  struct Check {
    GtkPrintUnixDialog* dialog;
    bool shown = false;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        auto* check = static_cast<Check*>(data);
        if (!gtk_widget_get_visible(GTK_WIDGET(check->dialog))) return check->shown ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        check->shown = true;
        GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(check->dialog);
        if (!printer || std::string(gtk_printer_get_name(printer)) != "Print to File") return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(check->dialog), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      new Check{GTK_PRINT_UNIX_DIALOG(g_object_ref(dialog))}, [](gpointer data) {
        auto* check = static_cast<Check*>(data);
        g_object_unref(check->dialog);
        delete check;
      });
}

}  // namespace

GtkPageSetup* sheet_setup(GtkPageSetup* chosen) {
  GtkPageSetup* sheet = gtk_page_setup_copy(chosen);
  // GTK's default margins (a quarter inch on each side) made every page on
  // A4 6 % narrower, and a paper picked in the dialog brings them back.
  gtk_page_setup_set_top_margin(sheet, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(sheet, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(sheet, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(sheet, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_orientation(sheet, upright(gtk_page_setup_get_orientation(chosen)));
  return sheet;
}

void print_page(WebKitWebView* view, WebKitPrintOperation* op, GtkWindow* owner,
                std::function<void(std::string)> failed) {
  GtkPageSetup* setup = first_setup();
  // The page titles itself with the document's name while it prints, for the
  // dialog's title. (A print to a file keeps GTK's own name: the document's
  // would write over the document where it lies in the folder offered.)
  // The view comes from the caller: WebKit's "web-view" property hands out
  // the view without a reference of its own (g_value_take_object), so the
  // unreference g_object_get's reading asks for took one of the view's, and
  // the second print destroyed the page view.
  std::string title;
  if (const char* t = webkit_web_view_get_title(view)) title = t;
  GtkWidget* dialog = gtk_print_unix_dialog_new(title.empty() ? nullptr : title.c_str(), owner);
  auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
  gtk_print_unix_dialog_set_page_setup(unix_dialog, setup);
  if (last_settings) gtk_print_unix_dialog_set_settings(unix_dialog, last_settings);
  // What the web view's print honours; no preview (the sheets are the preview).
  gtk_print_unix_dialog_set_manual_capabilities(
      unix_dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
                                        GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                                        GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
                                        GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                                        GTK_PRINT_CAPABILITY_GENERATE_PDF | GTK_PRINT_CAPABILITY_GENERATE_PS));
  g_object_unref(setup);
  const char* target = std::getenv("VL_PRINT_TO_FILE");
  if (target && target[0] == '/') answer_with_file(unix_dialog, target);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (response == GTK_RESPONSE_OK) {
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
    GtkPageSetup* chosen = gtk_print_unix_dialog_get_page_setup(unix_dialog);
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog))
      gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
    if (last_settings) g_object_unref(last_settings);
    last_settings = gtk_print_settings_copy(settings);
    if (last_setup) g_object_unref(last_setup);
    last_setup = gtk_page_setup_copy(chosen);
    print_on(op, settings, chosen, std::move(failed));
    g_object_unref(settings);
  }
  gtk_widget_destroy(dialog);
  // A cancelled dialog prints nothing: the web view's print ends there and the
  // page takes its sheets down on "afterprint".
}

}  // namespace vl::shell
