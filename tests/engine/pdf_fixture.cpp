/*
 * Builds small PDF files in memory, writes them to a folder of the test process and runs outside
 * commands on behalf of the tests. PdfWriter collects object bodies numbered from 1, and its
 * finish lays them out with the table of byte offsets that readers use. SimpleDoc works on top of
 * it: it reserves the page tree first, adds pages as they come, and fills the tree in when bytes
 * is called. The resulting string goes to write_file, which puts it in the folder from temp_dir,
 * removed at exit.
 */
#include "tests/engine/pdf_fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace vl::test {

// Gives out a number before the body is known, so objects can refer to each other in a circle. The
// new size is the number itself, as counting starts at 1. A number that is never set is written as
// an empty object.
int PdfWriter::reserve() {
  bodies_.emplace_back();
  return static_cast<int>(bodies_.size());
}

// The number must come from this writer: for 0 or one too high, at throws.
void PdfWriter::set(int number, std::string body) { bodies_.at(number - 1) = std::move(body); }

// /Length counts the data alone, not the line break put before endstream. The data is written as
// given, so if the entries name a filter, it must be packed already.
int PdfWriter::add_stream(const std::string& dict_entries, const std::string& data) {
  return add("<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
             data + "\nendstream");
}

std::string PdfWriter::finish(int catalog, int info) const {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    // Noted before the object is added, so it points at the object's first digit.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // One entry more than there are objects, since entry 0 is the head of the free list.
  out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (auto off : offsets) {
    // Each entry must be exactly 20 bytes, because readers find one by multiplying its number; the
    // space before the line break is part of that.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root " +
         std::to_string(catalog) + " 0 R";
  // 0 can stand for no info object, as object numbers start at 1.
  if (info) out += " /Info " + std::to_string(info) + " 0 R";
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

SimpleDoc::SimpleDoc() {
  pages_id_ = w_.reserve();
  font_id_ = w_.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
}

// extra_fonts is read at the time of the call, so it must be set before the pages that need it are
// added.
int SimpleDoc::add_page(const std::string& content, const std::string& extra,
                        const std::string& media_box, const std::string& resources_extra) {
  const int stream = w_.add_stream("", content);
  const int page = w_.add("<< /Type /Page /Parent " + std::to_string(pages_id_) +
                          " 0 R /MediaBox " + media_box + " /Resources << /Font << /F1 " +
                          std::to_string(font_id_) + " 0 R " + extra_fonts + " >> " + resources_extra +
                          " >> /Contents " + std::to_string(stream) + " 0 R " + extra + " >>");
  page_ids_.push_back(page);
  return page;
}

// Meant for the end, when all pages are known. Each call adds a new catalog, so a second one would
// leave the first behind in the file as an unused object.
std::string SimpleDoc::bytes() {
  std::string kids;
  for (int id : page_ids_) kids += std::to_string(id) + " 0 R ";
  w_.set(pages_id_, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                        std::to_string(page_ids_.size()) + " >>");
  const int catalog = w_.add("<< /Type /Catalog /Pages " + std::to_string(pages_id_) + " 0 R " +
                             catalog_extra + " >>");
  const int info_id = info.empty() ? 0 : w_.add("<< " + info + " >>");
  return w_.finish(catalog, info_id);
}

// The text goes in unescaped, so brackets in it must be balanced or escaped by the caller. At (20,
// 760) in size 10, "a" gives: BT /F1 10 Tf 20 760 Td (a) Tj ET.
std::string text_line(double x, double y, const std::string& text, double size) {
  char head[96];
  std::snprintf(head, sizeof head, "BT /F1 %g Tf %g %g Td (", size, x, y);
  return std::string(head) + text + ") Tj ET\n";
}

std::string filler_content(int page) {
  std::string content;
  // The height starts at 760 and falls by 12 for 60 lines, down to 760 - 59 * 12 = 52, then begins
  // again at the top. The 600 lines thus print over each other ten times, which makes much text on
  // one page.
  for (int line = 0; line < 600; ++line)
    content += text_line(20, 760 - line % 60 * 12, "page" + std::to_string(page) + " line filler text", 10) + "\n";
  return content;
}

std::string long_doc() {
  SimpleDoc d;
  for (int p = 0; p < 5; ++p) d.add_page(filler_content(p));
  return d.bytes();
}

std::filesystem::path temp_dir() {
  // Never destroyed, so the removal at exit can still name it.
  // Made anew for each process: a folder named by the process id alone was
  // taken over, with its files, by a later process given the id of one that
  // ended without removing it (killed, or aborted at exit).
  static const std::filesystem::path& dir = *new std::filesystem::path([] {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("vl-engine-test-" + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    // mkdtemp replaces the X letters in place, so the path is taken from the pattern only
    // afterwards.
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "cannot make a folder for the test's files";
    std::filesystem::path base(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(temp_dir(), ignored);
    });
    return base;
  }());
  return dir;
}

// An existing file of the same name is replaced. The stream closes on return, so the caller finds
// the whole file on disk.
std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
  const auto path = temp_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Nothing is special to the shell inside single quotes but the quote itself, which is written by
// closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Returns what the command prints to standard output. With a status pointer the caller judges the
// outcome itself and gets the raw wait status, where exit code 1 reads as 256; without one, a
// result other than 0 fails the test. If the command cannot be started, the status is left
// untouched.
std::string run_command(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // Comes after reading to the end, since a command still writing to a closed pipe would be
  // stopped by a signal.
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  else if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return output;
}

}  // namespace vl::test
