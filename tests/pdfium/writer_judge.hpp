// The judgement of a damaged file of another writer (writer_damage.hpp) by
// three readings of it, qpdf's objects, MuPDF's own drawing of each page
// (mutool) and poppler's text, and by the library's open and save: shared
// by the suite (writer_damage_test.cpp) and the fuzz target
// (fuzz/pdf_writer_damage.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "tests/pdf/writer_damage.hpp"
#include "tests/pdfium/fixtures.hpp"

namespace vl::pdf::damage {

using pdft::Opened;
using pdft::page_text_of;
using pdft::saved_copy;

inline std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      w += c;
    } else if (!w.empty()) {
      if (w.size() >= 3) out.insert(w);
      w.clear();
    }
  }
  return out;
}

// The peers' readings of a file.
struct Peers {
  Kept qpdf;
  bool poppler_read = false, poppler_protected = false;
  int poppler_pages = -1, mutool_pages = 0;
  std::set<std::string> poppler_words, mutool_words;
  // Whether MuPDF drew the pages without an object it could not read.
  bool mutool_lost_object = false;
};

inline Peers peers_of(const fs::path& file, const std::string& password) {
  Peers p;
  const std::string f = quote(file.string());
  p.qpdf = qpdf_kept(file, password);
  const std::string upw = password.empty() ? "" : "-upw " + password + " ";
  const std::string info = run("pdfinfo " + upw + f + " 2>/dev/null");
  if (const std::size_t at = info.find("\nPages:"); at != std::string::npos) {
    p.poppler_read = true;
    p.poppler_pages = std::atoi(info.c_str() + at + 7);
  }
  p.poppler_protected = info.find("\nEncrypted:      yes") != std::string::npos;
  p.poppler_words = words_of(run("pdftotext -q " + upw + f + " - 2>/dev/null"));
  const std::string pw = password.empty() ? "" : "-p " + password + " ";
  const std::string text = file.string() + ".txt";
  const std::string warnings = run("mutool draw -q " + pw + "-F txt -o " + quote(text) + " " + f + " 2>&1");
  p.mutool_words = words_of(read_all(text));
  p.mutool_lost_object = warnings.find("cannot load object") != std::string::npos;
  // A page mutool lists but cannot gather (no page tree to find it by) is
  // one it does not draw.
  const std::string pages = run("mutool pages " + pw + f + " 2>/dev/null");
  for (std::size_t at = pages.find("<page "); at != std::string::npos; at = pages.find("<page ", at + 1)) ++p.mutool_pages;
  for (std::size_t at = pages.find("Failed to gather"); at != std::string::npos; at = pages.find("Failed to gather", at + 1))
    --p.mutool_pages;
  return p;
}

inline std::set<std::string> library_words(FPDF_DOCUMENT doc) {
  std::string all;
  for (int i = 0; i < FPDF_GetPageCount(doc); ++i) all += page_text_of(doc, i) + "\n";
  return words_of(all);
}

inline std::string lacking_words(const std::set<std::string>& want, const std::set<std::string>& have) {
  std::string out;
  for (const std::string& w : want)
    if (!have.count(w)) out += " " + w;
  return out;
}

// What a case fails of the properties, one line each; `base` the
// undamaged file's peers.
inline std::vector<std::string> judged(const std::string& bytes, const std::string& password, const Peers& base,
                                const fs::path& work) {
  std::vector<std::string> out;
  const fs::path source = work / "source.pdf";
  write_all(source, bytes);
  const Peers peers = peers_of(source, password);
  const bool protected_source = peers.qpdf.encrypted || peers.poppler_protected;
  if (protected_source && !password.empty()) {
    Opened bare(bytes);
    if (bare.doc || bare.error != FPDF_ERR_PASSWORD)
      out.push_back("protection: opened without its password (error " + std::to_string(bare.error) + ")");
  }
  Opened o(bytes, password.c_str());
  if (!o.doc) {
    if (peers.qpdf.read && peers.poppler_read && peers.mutool_pages > 0)
      out.push_back("not opened (error " + std::to_string(o.error) + ") where every peer reads it");
    return out;
  }
  const int pages = FPDF_GetPageCount(o.doc);
  if (peers.qpdf.read && peers.poppler_read && static_cast<int>(peers.qpdf.pages.size()) == peers.poppler_pages &&
      pages != peers.poppler_pages)
    out.push_back("pages: " + std::to_string(pages) + " where qpdf and poppler count " +
                  std::to_string(peers.poppler_pages));
  const std::set<std::string> window = library_words(o.doc);
  bool ok = false;
  const std::string saved = saved_copy(o.doc, FPDF_NO_INCREMENTAL, &ok);
  if (!ok) {
    // qpdf loses an object where one it read as a container reads as
    // anything else (a word read as a string in place of a dictionary).
    const bool qpdf_loses = !peers.qpdf.read || !lacking(base.qpdf, peers.qpdf).empty() ||
                            peers.qpdf.pages.size() < base.qpdf.pages.size() ||
                            !std::includes(peers.qpdf.containers.begin(), peers.qpdf.containers.end(),
                                           base.qpdf.containers.begin(), base.qpdf.containers.end());
    const bool mutool_loses = peers.mutool_lost_object || !lacking_words(base.mutool_words, peers.mutool_words).empty() ||
                              peers.mutool_pages < base.mutool_pages;
    if (!qpdf_loses || !mutool_loses)
      out.push_back(std::string("save refused where ") + (qpdf_loses ? "mutool" : "qpdf") + " keeps the file");
    return out;
  }
  const fs::path copy = work / "saved.pdf";
  write_all(copy, saved);
  const Peers after = peers_of(copy, password);
  if (protected_source && !after.qpdf.encrypted) out.push_back("protection: saved unprotected");
  if (peers.qpdf.read && after.qpdf.read) {
    std::vector<std::size_t> same(static_cast<std::size_t>(pages));
    for (std::size_t i = 0; i < same.size(); ++i) same[i] = i;
    if (peers.qpdf.pages.size() == same.size())
      for (const std::string& l : lacking(peers.qpdf, after.qpdf, same)) out.push_back("qpdf's: " + l);
  }
  Opened reopened(saved, password.c_str());
  const std::set<std::string> kept = reopened.doc ? library_words(reopened.doc) : std::set<std::string>{};
  if (const std::string lost = lacking_words(window, kept); !lost.empty())
    out.push_back("the window's words lost:" + lost);
  std::set<std::string> both;
  for (const std::string& w : peers.mutool_words)
    if (peers.poppler_words.count(w)) both.insert(w);
  if (const std::string lost = lacking_words(both, after.poppler_words); !lost.empty())
    out.push_back("words mutool and poppler read lost:" + lost);
  return out;
}

inline std::string password_of(const std::string& name) {
  return name.find("rc4") != std::string::npos || name.find("aes") != std::string::npos ? "user" : "";
}

}  // namespace vl::pdf::damage
