// Printing the page's sheets: the system print dialog, run by the shell so
// that whatever paper and orientation the user picks, the sheets are laid out
// on the whole paper. Private to the shell; main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace vl::shell {

// The page in `view` asked to print: shows the system print dialog (with
// VL_PRINT_TO_FILE set to an absolute path, the tests' stand-in for a user
// choosing to print to that PDF file in it), then lets the web view print on
// the paper chosen.
// `failed` is called once, with the print system's reason, when the print
// went wrong after the user chose to print.
void print_page(WebKitWebView* view, WebKitPrintOperation* op, GtkWindow* owner,
                std::function<void(std::string)> failed);

// The page setup the web view lays the sheets out on, from the one the user
// chose: the same paper, no margins (the sheets bring their own inner space),
// and upright. The sheets are portrait and turn each landscape page onto
// theirs; laid out on a landscape page the web view shrank each to 50-60 % of
// what fits (through its own dialog, to a blank sheet). A landscape choice is
// therefore printed on the same paper held upright, which on paper is the
// same page filled the same way. The caller owns the result.
GtkPageSetup* sheet_setup(GtkPageSetup* chosen);

}  // namespace vl::shell
