// The image commands: export_page_image (one page as PNG or JPEG) and
// photos_to_pdf (a new document from photos). Engine waits, encoding and
// writing happen on the blocking pool.
#include "app/commands/export_commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"

namespace vl {

namespace {

// Blocks the calling thread until the engine answers, so it is called from inside run_blocking.
// The request that `make` builds takes ownership of the sender, the other end of the receiver
// waited on here.
template <class T, class Request>
Result<T> ask_and_wait(EngineShared& engine, std::uint8_t priority, Request make) {
  auto [sender, receiver] = make_reply_slot<T>();
  push_request(engine, priority, make(std::move(sender)));
  return receiver.wait();
}

// One blocking job runs the steps in order: copy permission, render, encode, write. Each failure
// returns early, so write_target is reached only with a finished image.
Task<Reply> export_page_image(CommandCall call) {
  ArgReader args(call);
  const std::uint32_t doc = args.u32("doc");
  const std::uint32_t page = args.u32("page");
  const std::uint32_t width = args.u32("width");
  const std::uint32_t height = args.u32("height");
  const std::string format = args.choice("format", {"png", "jpeg"});
  const std::uint32_t dpi = args.u32("dpi");
  exporting::Dest dest = args.value("dest", read_dest_arg);
  if (args.failed()) co_return args.refusal();
  const auto image_format = format == "png" ? exporting::ImageFormat::png : exporting::ImageFormat::jpeg;
  // The JPEG extension differs from the format's argument name: "jpeg" gives "jpg".
  auto target = resolve_dest_locked(call.app(), dest, format == "png" ? "png" : "jpg");
  if (!target) co_return target.error();
  // This copy of the pointer lives in the coroutine frame and keeps the engine alive while the job
  // uses it.
  std::shared_ptr<EngineShared> engine = call.app().engine.engine;
  if (!engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  // Capturing by reference works because the frame, which holds these locals, stays suspended
  // until the job has finished.
  Result<std::filesystem::path> written = co_await run_blocking([&]() -> Result<std::filesystem::path> {
    auto rights = ask_and_wait<DocPermissions>(*engine, 0, [&](auto sender) {
      return request::Permissions{doc, std::move(sender)};
    });
    if (!rights) return std::unexpected(rights.error());
    if (!rights->copy) return fail(ErrorCode::not_allowed, "the document does not allow copying");
    RenderRequest request;
    request.doc = doc;
    request.page = page;
    request.page_width = width;
    request.page_height = height;
    auto bitmap = ask_and_wait<RenderBitmap>(*engine, 1, [&](auto sender) {
      return request::Render{request, std::move(sender)};
    });
    if (!bitmap) return std::unexpected(bitmap.error());
    const std::vector<std::uint8_t>& bytes = **bitmap;
    constexpr std::size_t header = 16;
    std::span<const std::uint8_t> pixels;
    // The pixels follow the first 16 bytes: a reply of 4016 bytes gives 4000. The size test
    // matters because subspan past the end is undefined; a shorter reply passes an empty span to
    // the encoder.
    if (bytes.size() >= header) pixels = std::span(bytes).subspan(header);
    auto file = exporting::render_page_image_file(pixels, width, height, image_format, dpi);
    if (!file) return std::unexpected(file.error());
    return exporting::write_target(*target, *file);
  });
  if (!written) co_return written.error();
  co_return saved_file_json(*written);
}

Task<Reply> photos_to_pdf(CommandCall call) {
  ArgReader args(call);
  std::vector<std::string> paths = args.strings("paths");
  const std::string paper = args.choice("paper", {"a4", "letter"});
  exporting::Dest dest = args.value("dest", read_dest_arg);
  if (args.failed()) co_return args.refusal();
  {
    // The braces release the paths lock before resolve_dest_locked takes it again; holding it
    // across that call would lock the same registry twice.
    auto registry = call.app().paths.lock();
    for (std::string& path : paths) path = registry->resolve(path).string();
  }
  auto target = resolve_dest_locked(call.app(), dest, "pdf");
  if (!target) co_return target.error();
  const auto size = paper == "a4" ? exporting::Paper::a4 : exporting::Paper::letter;
  Result<std::filesystem::path> written = co_await run_blocking(
      [&]() -> Result<std::filesystem::path> { return exporting::write_photos_pdf(paths, size, *target); });
  if (!written) co_return written.error();
  co_return saved_file_json(*written);
}

}  // namespace

// Called from register_export_commands, so these two join the same table as the other saving
// commands.
void register_image_commands(CommandTable& table) {
  table.add_task("export_page_image", export_page_image);
  table.add_task("photos_to_pdf", photos_to_pdf);
}

}  // namespace vl
