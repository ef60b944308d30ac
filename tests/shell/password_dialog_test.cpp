// The certificate database's password dialog in a real GTK window (run under
// Xvfb): the answer comes exactly once, for unlock, cancel and a closed owner.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "app/shell/password_dialog.hpp"

namespace vl::shell {
namespace {

// Drives ask_password through a real GTK main loop and records each answer it gives. A test opens
// the dialog over the fixture's owner window, pumps pending events, finds the dialog by its
// transient parent, then ends it with a response or by destroying the owner. Answers keeps every
// call in a list, so one answer can be told from none or two, and nullopt stands for a cancel. The
// callback holds a pointer to its Answers, which must therefore outlive the dialog.
struct Answers {
  std::vector<std::optional<std::string>> got;
  PasswordAnswer answer() {
    return [this](std::optional<std::string> value) { got.push_back(std::move(value)); };
  }
};

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Returns null when no dialog belongs to the owner, which is also how a test sees that the dialog
// has gone. Only the list is freed, since the windows in it belong to GTK.
GtkDialog* dialog_of(GtkWindow* owner) {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) && gtk_window_get_transient_for(window) == owner) found = GTK_DIALOG(window);
  }
  g_list_free(all);
  return found;
}

// Looks at direct children of the content area only, so an entry moved into a nested box would
// come back as null.
GtkEntry* entry_of(GtkDialog* dialog) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
  GtkEntry* entry = nullptr;
  for (GList* item = children; item; item = item->next)
    if (GTK_IS_ENTRY(item->data)) entry = GTK_ENTRY(item->data);
  g_list_free(children);
  return entry;
}

class PasswordDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  void SetUp() override {
    owner = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(owner));
    pump();
  }
  void TearDown() override {
    // Null when the test has already destroyed the window itself.
    if (owner) gtk_widget_destroy(GTK_WIDGET(owner));
    pump();
  }
  GtkWindow* owner = nullptr;
};

TEST_F(PasswordDialog, UnlockAnswersTheTypedPasswordOnceAndClearsTheField) {
  Answers answers;
  ask_password(owner, {"NSS Certificate DB", false}, answers.answer());
  pump();
  GtkDialog* dialog = dialog_of(owner);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  GtkEntry* entry = entry_of(dialog);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(gtk_entry_get_visibility(entry));
  gtk_entry_set_text(entry, "s3cret \xc3\xa9");
  // The response may destroy the dialog and its entry with it; this reference keeps the entry
  // readable for the check that its text was wiped.
  g_object_ref(entry);
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_STREQ(gtk_entry_get_text(entry), "");
  g_object_unref(entry);
  pump();
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], std::optional<std::string>("s3cret \xc3\xa9"));
  EXPECT_EQ(dialog_of(owner), nullptr);
}

TEST_F(PasswordDialog, CancelAndClosingAreOneCancel) {
  // GTK sends DELETE_EVENT when the dialog's window is closed rather than answered.
  for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    Answers answers;
    ask_password(owner, {"NSS Certificate DB", true}, answers.answer());
    pump();
    GtkDialog* dialog = dialog_of(owner);
    ASSERT_NE(dialog, nullptr);
    gtk_entry_set_text(entry_of(dialog), "typed");
    gtk_dialog_response(dialog, response);
    pump();
    ASSERT_EQ(answers.got.size(), 1u) << response;
    EXPECT_EQ(answers.got[0], std::nullopt);
  }
}

TEST_F(PasswordDialog, TheOwnerClosingCancelsOnce) {
  Answers answers;
  ask_password(owner, {"My Smart Card", false}, answers.answer());
  pump();
  ASSERT_NE(dialog_of(owner), nullptr);
  gtk_widget_destroy(GTK_WIDGET(owner));
  owner = nullptr;
  pump();
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], std::nullopt);
}

TEST(PasswordTexts, DatabaseOrToken) {
  auto db = password_texts({"NSS Certificate DB", false});
  EXPECT_EQ(db.title, "Unlock the certificate database");
  EXPECT_EQ(db.text.find("That was not right."), std::string::npos);
  auto retry = password_texts({"", true});
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(retry.text.rfind("That was not right. Type the password of your certificate database.", 0), 0u);
  auto card = password_texts({"My Smart Card", false});
  EXPECT_EQ(card.title, "Enter your PIN");
  EXPECT_NE(card.text.find("\u201cMy Smart Card\u201d"), std::string::npos);
}

}  // namespace
}  // namespace vl::shell
