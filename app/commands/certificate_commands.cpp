// The user's signing certificates: listing them, making a personal signing ID
// and removing one. The database work runs on the blocking pool.
#include "app/certstore/certstore.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"

namespace vl {

namespace {

// Takes no arguments, so the call is not read. The current time is taken on the pool, just before
// the listing.
Task<Reply> list_certificates(CommandCall call) {
  Result<std::vector<CertificateEntry>> entries = co_await run_blocking([] { return list_signing_ids(unix_now()); });
  if (!entries) co_return entries.error();
  co_return certificate_entries_json(*entries);
}

Task<Reply> create_signing_id(CommandCall call) {
  ArgReader args(call);
  std::string name = args.string("name");
  std::optional<std::string> organization = args.opt_string("organization");
  std::optional<std::string> email = args.opt_string("email");
  // Checked once after all the reads, before any value is used.
  if (args.failed()) co_return args.refusal();
  // A bad request is answered here, before any work is queued on the pool.
  if (auto refused = validate_signing_id_request(name, organization, email)) co_return *refused;
  // The lambda may refer to name, organization and email because they live in the coroutine frame,
  // which stays suspended at this co_await.
  Result<CertificateEntry> entry = co_await run_blocking([&] { return create_signing_id_work(name, organization, email); });
  if (!entry) co_return entry.error();
  co_return certificate_entry_json(*entry);
}

Task<Reply> delete_signing_id(CommandCall call) {
  ArgReader args(call);
  std::string id = args.string("id");
  if (args.failed()) co_return args.refusal();
  co_return Reply(co_await run_blocking([&] { return delete_signing_id_work(id); }));
}

}  // namespace

// All three handlers are coroutines and so go in through add_task, unlike plain functions
// returning a Reply.
void register_certificate_commands(CommandTable& table) {
  table.add_task("list_certificates", list_certificates);
  table.add_task("create_signing_id", create_signing_id);
  table.add_task("delete_signing_id", delete_signing_id);
}

}  // namespace vl
