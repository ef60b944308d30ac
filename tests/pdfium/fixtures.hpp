// Small PDF files made at test time, and helpers to open and draw them
// through the library's C interface.
#pragma once

#include "core/pdfium_api/fpdf_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pdft {

// Builds a classic PDF file from object bodies; object i + 1 is bodies[i].
class PdfBuilder {
 public:
  int add(const std::string& body);
  int add_stream(const std::string& dict_entries, const std::string& data);
  void set(int num, const std::string& body);
  std::string finish(int root, const std::string& trailer_extra = "") const;

 private:
  std::vector<std::string> objs_;
};

struct PageSpec {
  std::string content;
  std::string extra;  // further page dictionary entries
};

// A document of the given pages with Helvetica as /F1; `catalog_extra` and
// `annots` (per page, raw array items) are added as given.
std::string make_doc(const std::vector<PageSpec>& pages, const std::string& catalog_extra = "");

std::string temp_path(const std::string& name);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Runs a command line and returns its exit status.
int run(const std::string& command);
std::string run_output(const std::string& command);

// A document opened through a reader callback over bytes the holder keeps.
struct Opened {
  std::string bytes;
  FPDF_FILEACCESS access{};
  FPDF_DOCUMENT doc = nullptr;
  unsigned long error = 0;
  Opened(std::string data, const char* password = "", bool failing_reader = false);
  ~Opened();
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

// Renders into a width x height bitmap placed at (start_x, start_y) of a
// size_x x size_y page box; returns the pixels row by row, 4 bytes each.
std::vector<uint8_t> render(FPDF_PAGE page, int width, int height, int start_x, int start_y,
                            int size_x, int size_y, int rotate, int flags,
                            FPDF_FORMHANDLE form = nullptr);

std::u16string utf16(const std::string& ascii);
std::string page_text(FPDF_TEXTPAGE text);  // UTF-8 of the code points
// The text of a page as the library reads it; "<no page>" when it does not load.
std::string page_text_of(FPDF_DOCUMENT doc, int index);
std::string saved_copy(FPDF_DOCUMENT doc, FPDF_DWORD flags, bool* ok);

}  // namespace pdft
