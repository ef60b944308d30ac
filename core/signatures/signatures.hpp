// Checking the signatures a PDF carries. This header holds the PDF-side
// readers the checks stand on; none of them fails: what they cannot read
// they leave out or answer with nothing.
//
//   collect_signature_fields   walk of the form's field tree (bounded: 32
//                              levels below Fields, 100 fields, each object
//                              once, so cycles and shared subtrees end)
//   read_rect                  normalised rectangle of exactly four numbers
//   decode_pdf_text            UTF-16BE / UTF-8 (with marks) / byte = char
//   read_mdp_permissions       the DocMDP level of a signature dictionary
//   read_dss_streams           the stream lists of a security store
//   parse_pdf_date             "D:YYYYMMDDHHmmSS+hh'mm'" to Unix seconds
//
// Keys are read either directly (a reference where a string, name, number
// or array is expected counts as absent) or resolved (references followed,
// a failure counts as absent).
#pragma once

#include <array>
#include <expected>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>

#include "core/base/json.hpp"
#include "core/pdf/byte_source.hpp"
#include "core/pdf/pdf.hpp"
#include "core/trust/trust.hpp"
#include "core/x509/x509.hpp"

namespace vl {

using pdf::ObjectRef;
using pdf::ObjectStore;
using pdf::PdfArray;
using pdf::PdfDict;
using pdf::PdfStream;
using pdf::PdfValue;

inline constexpr unsigned kMaxFieldLevel = 32;
inline constexpr std::size_t kMaxSignatureFields = 100;

using PdfRect = std::array<double, 4>;  // x0, y0, x1, y1, lower-left first

struct SignatureField {
  bool rect_ok = false;  // a rectangle was read with positive width and height
  PdfRect rect{};        // all zero when none was read
  std::string name;      // full field name, partial names joined by "."
  PdfDict signature;     // copy of what V resolves to
  std::optional<ObjectRef> widget;
};

using VisitedRefs = std::set<ObjectRef>;

// `value` is the entry of Fields or Kids as it stands (not resolved).
void collect_signature_fields(const ObjectStore& store, const PdfValue& value, const std::string& parent_name,
                              const std::optional<std::string>& inherited_type, unsigned level,
                              VisitedRefs& visited, std::vector<SignatureField>& out);
// Every signature field of the catalog's AcroForm Fields, in order.
std::vector<SignatureField> document_signature_fields(const ObjectStore& store);

std::optional<PdfRect> read_rect(const ObjectStore& store, const PdfValue& value);
std::string decode_pdf_text(std::string_view bytes);
std::optional<std::int64_t> read_mdp_permissions(const ObjectStore& store, const PdfDict& signature);
// `file` gives the data of streams the check's parse left out (none read
// when it is empty).
std::vector<Bytes> read_dss_streams(const ObjectStore& store, const PdfDict& dss, std::string_view key,
                                    ByteView file = {});
std::optional<std::int64_t> parse_pdf_date(std::string_view text);

// ---- changes after signing ----
// What the revisions after a signature's byte range changed in the objects
// it signed: every object of the signed prefix, read as a document of its
// own, compared with the whole file's. Objects that the cross-reference data
// of both places at the same bytes are not parsed again. Values compare as
// the viewer reads them: the same kind and the same exact value (strings by
// their bytes in either spelling, numbers by their exact decimal, an integer
// never equal to a real), and later bytes that are no whole revision (objects without a
// section, a mended section) are a change of their own.
// A number as the exact decimal its literal says, and whether it was
// written as an integer: an integer's digits; a real's literal without the
// sign of zero, leading zeros or trailing zeros after the point (a real made
// in memory: its shortest decimal that reads back as it). Nothing else is a
// number. Two values are the same number only when these are equal: no
// double stands between, since the page library holds a real as a float and
// an integer as an integer (33554434.0 is the float 33554432, without the
// flag bits 33554434 sets, though both are one double).
struct ExactNumber {
  bool integer = false;
  std::string decimal;
  bool operator==(const ExactNumber&) const = default;
};
std::optional<ExactNumber> exact_number(const PdfValue& value);

enum class ChangeFinding : std::uint8_t {
  nothing_of_note,   // nothing signed changed (no new signature either)
  signatures_added,  // only changes that add signed signature fields
  other_changes,     // anything else, or the signed revision does not read
};

// A signature of the file whose byte range and signed message check out:
// [0, contents_at) and [after_contents, end) with its /Contents between.
struct IntactSignature {
  std::uint64_t contents_at = 0;
  std::uint64_t after_contents = 0;
  std::uint64_t end = 0;
};

inline constexpr std::uint64_t kNowhere = ~std::uint64_t{0};

class FileBytes;

// Draws a signed revision, and the same revision with `update` appended,
// through the viewer's page library: whether every page of the two draws
// alike; none where it cannot tell (no library, a revision that does not
// open).
using DrawnAlike = std::function<std::optional<bool>(std::shared_ptr<const Bytes> revision, Bytes update)>;

// The whole file as the comparison sees it.
struct WholeFile {
  ByteView bytes;
  const ObjectStore& doc;  // the file as parse_document reads it
  // Only these count as signatures added later: their digest and signature
  // check out (a field whose /V merely holds a /ByteRange and a readable
  // /Contents is no signature).
  std::vector<IntactSignature> intact;
  // The end of the signed revision being compared: a signature added after
  // it must cover more than it.
  std::uint64_t signed_end = 0;
  // The last place in the later bytes holding what the cross-reference data
  // does not list (unlisted_in_later_bytes), or kNowhere: every revision
  // that reaches past it is changed.
  std::uint64_t read_otherwise_at = kNowhere;
  // Where `bytes` leaves data out (a view of a large file), the file it
  // reads it from; null when `bytes` holds every byte.
  const FileBytes* source = nullptr;
  // The page library's drawing, where a change of the form's defaults is
  // judged by it; null: such a change is a change.
  const DrawnAlike* drawn_alike = nullptr;
  // The check's stop (VerifyInputs::stopped), or null: a comparison told
  // to stop answers other_changes at once, and the check answers nothing.
  const std::function<bool()>* stopped = nullptr;
};

// Object numbers past this are held by no page library the viewer shows
// pages with: such a file is not shown as the model reads it.
inline constexpr std::uint32_t kShownObjectLimit = 8388607;

// The last object header in the file at or after `from` that the file's
// cross-reference data does not list where the model reads its number (an
// object appended without a section, or one a later definition of its
// number does not follow), or a comment there that names a section or holds
// a header; kNowhere when there is none. Where the cross-reference data had
// to be mended, the last header of each number must hold the model's object.
// Headers are read with the model's
// lexer, stream data skipped. The viewer shows the model's objects; what is
// found here is shown by readers that rebuild a file by scanning it, so a
// revision that reaches past it is changed.
// Where `source` is given (the file `file` is a view of), the runs between
// objects the view leaves out are judged by the file's bytes, read a piece
// at a time, and the view's zeros there are never read.
std::uint64_t unlisted_in_later_bytes(ByteView file, const ObjectStore& doc, std::uint64_t from,
                                      const FileBytes* source = nullptr);
// Whether the viewer shows the file as the model reads it: it numbers no
// object past kShownObjectLimit and the model finds a page. Elsewhere the
// page library shows its own reading, and no signature is unchanged.
bool shown_as_read(const ObjectStore& doc);
struct CheckWork;
// shown_as_read without a value of any object built but the trailer's and
// the page tree's: the names are judged by their spelling in the file's
// bytes and in the decoded data of its object streams, read forward a piece
// at a time (each decoded once, counted in `work`). None where that cannot
// tell (a name spelled with a NUL byte anywhere, an encrypted file, object
// streams that do not read as plain streams): shown_as_read must say.
std::optional<bool> shown_as_read_without_values(ByteView file, const FileBytes* source, const ObjectStore& doc,
                                                 const std::function<bool()>& stopped, CheckWork* work);
// Bytes after a signed range that change nothing a reader reads: white
// space and comments, where no comment holds "startxref", "trailer" or an
// object header (a reader looking for the structure finds those in
// comments too).
bool tail_reads_as_white_space(ByteView tail);

// Reads the data of the security store's streams into `image` (the check
// reads them as data: read_dss_streams).
void read_in_security_store(pdf::SparseImage& image, const ObjectStore& doc);

// How the check parses a file or a revision: the data of streams over 4 KiB
// (images, page content) is left out, the structure read whole.
pdf::ParseOptions check_parse_options(bool require_clean_end = false);

ChangeFinding changes_after_signing(const WholeFile& whole);
ChangeFinding compare_extended_array(const ObjectStore& signed_doc, const WholeFile& whole,
                                     const PdfValue& old_value, const PdfValue& new_value);
ChangeFinding compare_acroform(const ObjectStore& signed_doc, const WholeFile& whole, const PdfDict& old_form,
                               const PdfDict& new_form);
bool dicts_equal_except(const PdfDict& old_dict, const PdfDict& new_dict,
                        std::initializer_list<std::string_view> keys);
ChangeFinding all_signed_signature_fields(const WholeFile& whole, const PdfValue& value);
bool is_signed_signature_field(const WholeFile& whole, const PdfValue& value);
bool has_signature_value(const WholeFile& whole, const PdfDict& field);
// `at` ends a revision: "startxref", its offset and "%%EOF" stand just
// before it, with only white space after the marker.
bool ends_revision(ByteView file, std::uint64_t at);


// ---- what the check reads ----

// The work a check did, counted for those who measure it: what its
// readings decoded, and how many times the whole file was parsed into
// values.
struct CheckWork {
  std::uint64_t bytes_decoded = 0;
  std::uint32_t whole_parses = 0;
  // Of the check's reading as the viewer reads: object streams opened (a
  // member table built) and values built from their members.
  std::uint64_t tables_built = 0;
  std::uint64_t values_built = 0;
};

enum class FieldsListed : std::uint8_t { none, some, unsure };
// Whether the catalog's form lists a signature field, read from `source`
// as the viewer reads a file: objects read as they are reached (the lazy
// store, under its bound), no object stream decoded past the members the
// walk reaches. `none` only where that reading holds for the whole file
// (no object had to be mended or looked for), or the file cannot be
// decrypted (it shows no signature); `unsure` where a whole parse must
// say, or where `stopped` stopped the reading.
FieldsListed signature_fields_listed(std::shared_ptr<const pdf::ByteSource> source,
                                     const std::function<bool()>& stopped = {}, CheckWork* work = nullptr);

// ---- the file, read where it is looked at ----

// A regular file's bytes as the check reads them: its structure in one view
// the size of the file, in which the data of large streams that the check's
// parse leaves out is not held (it reads as zeros there), and the signed
// ranges digested from the file itself in pieces of 1 MiB. Nothing is
// mapped and no kernel feature is asked for: a file cut short underneath
// reads short. A file that no longer reads as it did when opened (core/files'
// rule) is changed, and what was read must then not be believed.
class FileBytes {
 public:
  // Takes `fd` (a regular file) over; fails when it cannot be stat'ed or
  // the memory for its view cannot be had. `stopped` is asked while the
  // file is read and while the view is settled (each parse of it counted
  // in `work`); a stop leaves it unreadable (view() empty). `lazily` (the
  // check): the view is settled only when settle() is asked, and the parse
  // that settles it is kept (parsed()), so that the file is parsed once
  // and only where the check must read it whole.
  static Result<FileBytes> open(int fd, const std::function<bool()>& stopped = {}, CheckWork* work = nullptr,
                                bool lazily = false);
  FileBytes();
  FileBytes(FileBytes&&) noexcept;
  FileBytes& operator=(FileBytes&&) noexcept;
  ~FileBytes();

  // The file's bytes followed by `appended` (an update written after them),
  // read as open() reads a file, in place of this reading, which is let go
  // first so that the two are never held together. It reads the file
  // through the same descriptor, so its changed() answers for the file as
  // this one's did.
  Result<FileBytes> followed_by(Bytes appended) &&;

  ByteView view() const;
  // The digest of ranges of view(), read from the file where the view
  // leaves them out; empty when the file no longer reads.
  Bytes digest(DigestAlgorithm algorithm, std::initializer_list<ByteView> ranges) const;
  // Hands `range` of view() to `feed` in pieces, read from the file where
  // the view leaves them out; false when the file no longer reads.
  bool feed(ByteView range, const DigestFeed& feed) const;
  // Whether the file changed during any read so far, or since it was opened.
  bool changed() const;
  // Reads from the file so far.
  std::uint64_t pieces_read() const;
  // Bytes of the file the view does not hold.
  std::uint64_t left_out_bytes() const;
  // The runs between objects the view does not hold (zeros there), as
  // offsets and lengths in file order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_left_out() const;
  // Reads in what the check's whole parse reads (once); false when the file
  // no longer reads or `stopped` stopped it (then unreadable).
  bool settle(const std::function<bool()>& stopped, CheckWork* work) const;
  // The check's parse of the settled view kept by a lazy open, or null:
  // the caller then parses the view itself.
  const ObjectStore* parsed() const;
  // The image shared, for the viewer's lazy reading of it
  // (pdf::parse_sparse_image), which reads in what it reads; null when
  // the file does not read.
  std::shared_ptr<pdf::SparseImage> shared_image() const;
  // The image the view is, for a parse of the view that reads what it
  // leaves out from the file (ParseOptions::image); null when there is
  // none.
  pdf::SparseImage* image() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// signature_fields_listed over the regular file `fd` (not taken over),
// read through a reading of its own under core/files' changed-file rule;
// `unsure` where the file could not be read or changed while it was.
FieldsListed signature_fields_in_file(int fd, const std::function<bool()>& stopped = {}, CheckWork* work = nullptr);

// ---- the report ----

struct TimestampInfo {
  std::int64_t time = 0;
  std::optional<std::string> tsa;
  bool ok = false;
  bool trusted = false;
};

struct SignatureReport {
  std::string field;
  std::optional<std::uint32_t> page;
  std::optional<std::array<double, 4>> rect;
  std::string verdict = "invalid";  // valid unknown_signer changed invalid revoked unsupported
  bool document_timestamp = false;
  std::optional<CertificateSummary> signer;
  std::optional<std::int64_t> signed_at;
  bool time_from_timestamp = false;
  std::optional<std::string> reason;
  std::optional<std::string> location;
  std::string sub_filter;
  bool digest_ok = false;
  bool signature_ok = false;
  std::string changes = "other";  // none signatures_only other
  bool covers_whole_file = false;
  std::optional<std::int64_t> certified;
  bool trusted = false;
  std::optional<std::string> chain_problem;
  std::vector<CertificateSummary> chain;
  std::string revocation = "not_checked";  // good revoked revoked_later not_checked
  std::optional<TimestampInfo> timestamp;
  bool ltv = false;
  bool expired_now = false;
  bool own = false;
  std::optional<std::array<float, 4>> display_rect;
};

Json timestamp_info_json(const TimestampInfo& info);
Json signature_report_json(const SignatureReport& report);
// The check command's reply: one object per report, in order.
Json signature_reports_json(const std::vector<SignatureReport>& reports);

// ---- verification ----

enum class ChainRevocation : std::uint8_t { good, revoked, revoked_later, not_checked };

// The revocation status of each certificate of a chain but the last, from
// the OCSP responses and CRLs given, at the signing time.
using RevocationCheck = std::function<std::vector<ChainRevocation>(
    const std::vector<Certificate>& chain, const std::vector<Bytes>& ocsps, const std::vector<Bytes>& crls,
    std::int64_t time)>;

struct VerifyInputs {
  // Its disallowed certificates are never trusted anywhere in a chain, nor
  // as the authority of a time stamp.
  TrustStore trust;
  std::int64_t now = 0;
  AnchorLookup anchor_lookup;  // may be empty
  // From the material the document and the signature carry only; a check
  // never goes online. Empty: every status "not_checked".
  RevocationCheck revocation;
  // The viewer's page library told that it shows the document otherwise
  // than the object model reads it (its page list): no signature is then
  // unchanged, as where shown_as_read says so.
  bool shown_otherwise = false;
  // The viewer's page library drawing the signed revision with the form's
  // defaults of a later one written over it (changes_after_signing); empty:
  // every later change of those defaults is a change.
  DrawnAlike drawn_alike;
  // Asked while the file is parsed and its revisions compared: true stops
  // the check, which then fails with "cancelled" and holds nothing more.
  std::function<bool()> stopped;
  CheckWork* work = nullptr;  // counted into when given
  // Asked once before the file is read whole (parsed into every value, its
  // revisions compared), which the viewer's bounded reading does not do:
  // false stops the check ("cancelled"). Empty: read on.
  std::function<bool()> reading_whole;
};

// One report per signature field (at most 100), sorted by signing time,
// reports without one last. Fails only when the file does not parse (the
// parser's text); an encrypted document gives no report.
std::expected<std::vector<SignatureReport>, std::string> verify_signatures(ByteView file,
                                                                          const VerifyInputs& inputs);
// The same over a file as FileBytes reads it.
std::expected<std::vector<SignatureReport>, std::string> verify_signatures(const FileBytes& file,
                                                                          const VerifyInputs& inputs);
bool contents_hex_matches(ByteView gap, ByteView contents);
// The four integers of a /ByteRange when they describe [0, b1) and
// [b2, b2 + b3) of the file with the /Contents string written between, as
// `<` hexadecimal digits `>` that read as `contents`.
bool byte_range_holds(ByteView file, const std::vector<std::int64_t>& range, ByteView contents);
std::vector<std::int64_t> read_byte_range(const ObjectStore& doc, const PdfDict& signature);
ByteView trim_to_der_length(ByteView contents);
std::vector<CertificateSummary> chain_summaries(const std::vector<Certificate>& chain);

}  // namespace vl
