/*
 * Opens the NSS database for one call, making its folders when missing, and finds certificates in
 * it by SHA-1 thumbprint. NSS asks for passwords through one callback set for the whole process;
 * the session's own PromptState reaches it through wincx() and carries a cancel back to error().
 * The callback blocks its thread on a Waiter until the installed dialog answers or drops the
 * answer function. The installed prompt is shared between calls and guarded by prompt_mutex.
 */
#include "app/certstore/nss_session.hpp"

#include <nssutil.h>
#include <secerr.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>


namespace vl {

namespace {

// explicit_bzero is not optimised away as a plain memset could be. It must run before clear(),
// which sets the size to 0.
void wipe_string(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

std::mutex prompt_mutex;
PasswordPrompt& prompt_slot() {
  static PasswordPrompt prompt;
  return prompt;
}

// Returns a copy, so the dialog runs without prompt_mutex held and may be replaced meanwhile.
PasswordPrompt current_prompt() {
  std::lock_guard lock(prompt_mutex);
  return prompt_slot();
}

// Three wrong answers end the asking; NSS would otherwise ask forever.
constexpr int kMaxPasswordAttempts = 3;

// The waiting side of one dialog. The answer function may run on any thread;
// dropping it unanswered reads as a cancel.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> answer;

  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    // The first answer stands; a later password is wiped, not stored.
    if (done) {
      if (value) wipe_string(*value);
      return;
    }
    answer = std::move(value);
    done = true;
    done_cv.notify_all();
  }
};

class AnswerOnce {
 public:
  explicit AnswerOnce(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
  // Moving empties the source, so destroying the moved-from object does not report a cancel while
  // the answer is still on its way to the dialog.
  AnswerOnce(AnswerOnce&& other) noexcept : waiter_(std::move(other.waiter_)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce() {
    if (waiter_) waiter_->set(std::nullopt);
  }
  void operator()(std::optional<std::string> value) {
    if (!waiter_) return;
    waiter_->set(std::move(value));
    waiter_.reset();
  }

 private:
  std::shared_ptr<Waiter> waiter_;
};

char* password_callback(PK11SlotInfo* slot, PRBool retry, void* arg) {
  auto* state = static_cast<certstore::PromptState*>(arg);
  // The count belongs to the session, not to one token. Running out of attempts leaves `cancelled`
  // false, so error() then reports the NSS code.
  if (!state || state->cancelled || state->attempts >= kMaxPasswordAttempts) return nullptr;
  ++state->attempts;
  PasswordPrompt prompt = current_prompt();
  if (!prompt) {
    state->cancelled = true;
    return nullptr;
  }
  // Shared with the answer function, because set() may still be releasing the mutex on another
  // thread when this one wakes and returns.
  auto waiter = std::make_shared<Waiter>();
  const char* token = slot ? PK11_GetTokenName(slot) : nullptr;
  PasswordRequest request{token ? std::string(token) : std::string(), retry == PR_TRUE};
  // Trailing blanks pad PKCS#11 token names.
  while (!request.token.empty() && request.token.back() == ' ') request.token.pop_back();
  prompt(std::move(request), PasswordAnswer(AnswerOnce(waiter)));
  std::unique_lock lock(waiter->mutex);
  // The predicate also covers an answer given before the wait begins.
  waiter->done_cv.wait(lock, [&] { return waiter->done; });
  if (!waiter->answer) {
    state->cancelled = true;
    return nullptr;
  }
  std::string& password = *waiter->answer;
  // A password holding a NUL is refused, never cut short.
  char* out = password.find('\0') == std::string::npos ? PORT_Strdup(password.c_str()) : nullptr;
  wipe_string(password);
  return out;
}

void make_private_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return;
}

}  // namespace

void set_password_prompt(PasswordPrompt prompt) {
  std::lock_guard lock(prompt_mutex);
  prompt_slot() = std::move(prompt);
}

std::string nss_database_dir() {
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : "/";
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/.pki/nssdb";
}

namespace certstore {

Result<std::unique_ptr<NssSession>> NssSession::open() {
  NSS_InitializePRErrorTable();
  const std::string dir = nss_database_dir();
  // mkdir makes one level at a time, so the parent comes first: "/home/u/.pki", then
  // "/home/u/.pki/nssdb".
  make_private_dir(dir.substr(0, dir.size() - std::string_view("/nssdb").size()));
  make_private_dir(dir);
  std::unique_ptr<NssSession> session(new NssSession());
  const std::string config = "sql:" + dir;
  // The roots NSS ships as a module are not loaded: anchors come from the
  // system bundle and the database's own trust settings.
  session->context_ = NSS_InitContext(config.c_str(), "", "", "", nullptr, NSS_INIT_NOROOTINIT);
  if (!session->context_) return std::unexpected(session->error("certificate database"));
  PK11_SetPasswordFunc(password_callback);
  // A database made just now starts without a password, as certutil's
  // --empty-password leaves it.
  SlotPtr slot(PK11_GetInternalKeySlot());
  if (slot && PK11_NeedUserInit(slot.get())) PK11_InitPin(slot.get(), "", "");
  return session;
}

// Handles taken from the session must be released before this runs; callers declare them after it.
NssSession::~NssSession() {
  if (context_) NSS_ShutdownContext(context_);
}

CommandError NssSession::error(std::string_view context) const {
  if (prompt_.cancelled) return {ErrorCode::cancelled, std::string(context) + ": cancelled"};
  // NSS keeps only the latest error of the thread, so call this before any other NSS function.
  // Codes are negative: -8192 is printed as 0xffffe000.
  const PRErrorCode code = PORT_GetError();
  const char* text = code ? PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT) : nullptr;
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == ' ' || (message.back() >= '\t' && message.back() <= '\r')))
    message.pop_back();
  char number[16];
  std::snprintf(number, sizeof number, "0x%08x", static_cast<std::uint32_t>(code));
  return {ErrorCode::sign_failed, std::string(context) + ": " + message + " (" + number + ")"};
}

std::optional<std::string> nickname_of(const CERTCertificate* cert) {
  if (!cert->nickname) return std::nullopt;
  std::string name = cert->nickname;
  if (name.empty() || name.size() > 4096) return std::nullopt;
  return name;
}

namespace {

// A listing that fails looks the same as no match. The four-iterator std::equal also compares
// lengths, so a short or empty thumbprint matches nothing. The duplicate holds its own reference
// and outlives the list.
CertPtr find_cert(NssSession& session, PK11CertListType type, ByteView thumbprint) {
  CertListPtr list(PK11_ListCerts(type, session.wincx()));
  if (!list) return nullptr;
  for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
       node = CERT_LIST_NEXT(node)) {
    const Bytes sha1 = digest_parts(DigestAlgorithm::Sha1, {der_of(node->cert)});
    if (std::equal(sha1.begin(), sha1.end(), thumbprint.begin(), thumbprint.end()))
      return CertPtr(CERT_DupCertificate(node->cert));
  }
  return nullptr;
}

}  // namespace

CertPtr find_user_cert(NssSession& session, ByteView thumbprint) {
  return find_cert(session, PK11CertListUser, thumbprint);
}

CertPtr find_any_cert(NssSession& session, ByteView thumbprint) {
  return find_cert(session, PK11CertListAll, thumbprint);
}

}  // namespace certstore
}  // namespace vl
