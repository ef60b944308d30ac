#include "app/shell/password_dialog.hpp"

#include <string.h>

#include <memory>
#include <optional>
#include <string>

namespace vl::shell {

namespace {

// NSS names its own database "NSS Certificate DB" (and the FIPS variant
// "NSS FIPS 140-2 Certificate DB"); any other name is a token the user
// registered, such as a smart card, whose secret is its PIN.
bool is_database(const std::string& token) {
  return token.empty() || token.starts_with("NSS ");
}

// One open dialog and its answer; lives until the dialog is destroyed.
struct PendingPassword {
  PasswordAnswer answer;
  bool answered = false;
  GtkEntry* entry = nullptr;

  void give(std::optional<std::string> value) {
    if (answered) return;
    answered = true;
    answer(std::move(value));
  }
};

std::string entry_text_and_clear(GtkEntry* entry) {
  GtkEntryBuffer* buffer = gtk_entry_get_buffer(entry);
  std::string text(gtk_entry_buffer_get_text(buffer), gtk_entry_buffer_get_bytes(buffer));
  // The toolkit's copy of the secret goes as soon as we have ours.
  gtk_entry_buffer_delete_text(buffer, 0, -1);
  return text;
}

}  // namespace

PasswordTexts password_texts(const PasswordRequest& request) {
  PasswordTexts texts;
  const std::string wrong = request.retry ? "That was not right. " : "";
  if (is_database(request.token)) {
    texts.title = "Unlock the certificate database";
    texts.text = wrong +
                 "Type the password of your certificate database. Vellora needs it to use your certificates and "
                 "signing keys.";
  } else {
    texts.title = "Enter your PIN";
    texts.text = wrong + "Type the PIN of \u201c" + request.token + "\u201d. Vellora needs it to use the certificates "
                 "and keys on it.";
  }
  return texts;
}

void ask_password(GtkWindow* owner, const PasswordRequest& request, PasswordAnswer answer) {
  const PasswordTexts texts = password_texts(request);
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      texts.title.c_str(), owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
      GTK_RESPONSE_CANCEL, "_Unlock", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 10);
  GtkWidget* label = gtk_label_new(texts.text.c_str());  // plain text: the token name is never markup
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_tooltip_text(entry, is_database(request.token) ? "Password" : "PIN");
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

  auto* pending = new PendingPassword{std::move(answer), false, GTK_ENTRY(entry)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<PendingPassword*>(data);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       std::string text = entry_text_and_clear(p->entry);
                       p->give(std::move(text));
                     } else {
                       entry_text_and_clear(p->entry);
                       p->give(std::nullopt);
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Destroyed without a response (the main window went away): a cancel.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<PendingPassword*>(data);
                     p->give(std::nullopt);
                     delete p;
                   }),
                   pending);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace vl::shell
