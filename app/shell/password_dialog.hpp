// The password dialog of the certificate database: a modal GTK dialog owned
// by the main window. Private to the shell.
#pragma once

#include <gtk/gtk.h>

#include "app/certstore/certstore.hpp"

namespace vl::shell {

// Shows the dialog; main thread only. `answer` is called exactly once: with
// the password when the user unlocks, with nothing when the user cancels,
// closes the dialog, or the owner window goes away first.
void ask_password(GtkWindow* owner, const PasswordRequest& request, PasswordAnswer answer);

// Texts of the dialog, for a token name as NSS gives it.
struct PasswordTexts {
  std::string title;
  std::string text;
};
PasswordTexts password_texts(const PasswordRequest& request);

}  // namespace vl::shell
