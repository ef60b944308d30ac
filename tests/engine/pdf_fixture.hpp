// Tiny PDFs written by the tests themselves, plus helpers to run the oracle
// tools (qpdf, pdftotext) on them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {

class PdfWriter {
 public:
  int reserve();
  void set(int number, std::string body);
  int add(std::string body) {
    const int n = reserve();
    set(n, std::move(body));
    return n;
  }
  int add_stream(const std::string& dict_entries, const std::string& data);
  // The whole file with a classic cross-reference table.
  std::string finish(int catalog, int info = 0) const;

 private:
  std::vector<std::string> bodies_;
};

// Pages with Helvetica as /F1; content streams are given as text.
class SimpleDoc {
 public:
  SimpleDoc();
  int add_page(const std::string& content, const std::string& extra = "",
               const std::string& media_box = "[0 0 612 792]",
               const std::string& resources_extra = "");
  PdfWriter& writer() { return w_; }
  int page_id(std::size_t index) const { return page_ids_[index]; }
  std::string catalog_extra;  // e.g. "/Outlines 12 0 R"
  std::string info;           // entries of the information dictionary
  std::string extra_fonts;    // more entries of every page's /Font dictionary
  std::string bytes();

 private:
  PdfWriter w_;
  int pages_id_;
  int font_id_;
  std::vector<int> page_ids_;
};

// "BT /F1 <size> Tf <x> <y> Td (<text>) Tj ET" for each line.
std::string text_line(double x, double y, const std::string& text, double size = 12);

// About 30 KB of text for page `page`: 600 lines of "page<page> line filler
// text", so that later pages lie well beyond the first block the library
// reads.
std::string filler_content(int page);
// Five pages of filler text.
std::string long_doc();

std::filesystem::path temp_dir();
std::filesystem::path write_file(const std::string& name, const std::string& bytes);
// Runs a command line; returns its standard output, or fails the test.
std::string run_command(const std::string& command, int* status = nullptr);
std::string shell_quote(const std::string& text);

}  // namespace vl::test
