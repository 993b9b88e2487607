/*
 * Checks, stores and opens a file that a page sends as raw bytes. The command hands its request to
 * a blocking worker, which checks the body, derives a clean name from the header, prunes old
 * entries, then writes the file into a fresh folder and asks the system to open it. The disk is
 * not touched until body and name have passed. A refused request gets a fixed code, and a step
 * that breaks gets its message after "failed: ".
 */
#include "shell/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/services.hpp"

namespace orvik::shell {

namespace {

namespace fs = std::filesystem;
using Void = tl::expected<void, std::string>;

// Names are lower-cased before the lookup, so entries must be lower case and without a dot. The
// array size must match the list: a larger one would leave an empty entry, which a name ending in
// a dot would match.
constexpr std::array<std::string_view, 17> ALLOWED_EXTENSIONS = {
    "pdf", "txt", "csv", "tsv", "rtf",  "docx", "xlsx", "pptx", "odt",
    "ods", "odp", "png", "jpg", "jpeg", "gif",  "webp", "heic"};
constexpr std::size_t MAX_STEM_CHARACTERS = 100;

tl::unexpected<std::string> invalid_name() { return tl::unexpected(std::string("invalid-name")); }
tl::unexpected<std::string> failed(std::string_view message) {
  return tl::unexpected("failed: " + std::string(message));
}

bool header_byte_allowed(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// The Unicode scalar values of valid UTF-8, each with its bytes.
template <class F>
void for_each_character(std::string_view text, F visit) {
  while (!text.empty()) {
    // At least one byte is taken, so the loop advances whatever length is reported.
    std::size_t length = std::max<std::size_t>(1, base::utf8_sequence_at(text).length);
    std::string_view bytes = text.substr(0, length);
    std::uint32_t c = static_cast<unsigned char>(bytes[0]);
    if (length > 1) {
      // Strips the length marker from the first byte; each later byte then adds six bits. For the
      // bytes C3 A9 the mask is 0xFF >> 3 = 0x1F, C3 leaves 3, and (3 << 6) | 0x29 gives 0xE9.
      c &= 0xFFu >> (length + 1);
      for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
    }
    visit(c, bytes);
    text.remove_prefix(length);
  }
}

std::string_view trimmed(std::string_view text) {
  return base::trim_view(text, base::WhiteSpace::UnicodeOnly);
}

std::string clean_stem(std::string_view stem) {
  std::string kept;
  for_each_character(stem, [&](std::uint32_t c, std::string_view bytes) {
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // The test for ASCII comes first because the cast keeps only the low byte: U+012A would
    // otherwise turn into 0x2A, an asterisk, and be dropped.
    const bool reserved = c < 0x80 && std::string_view("\"*/:<>?|").find(static_cast<char>(c)) !=
                                          std::string_view::npos;
    if (!control && !reserved) kept.append(bytes);
  });
  std::string_view text = trimmed(kept);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  // Removing dots can bring white space to the front, as in ". plan", so the text is trimmed
  // again.
  text = trimmed(text);
  std::string cut;
  std::size_t count = 0;
  for_each_character(text, [&](std::uint32_t, std::string_view bytes) {
    if (count++ < MAX_STEM_CHARACTERS) cut.append(bytes);
  });
  std::string out(trimmed(cut));
  return out.empty() ? std::string("file") : out;
}

}  // namespace

tl::expected<std::string, std::string> embedded_file_name(const std::string* header) {
  if (!header) return invalid_name();
  for (char c : *header) {
    if (!header_byte_allowed(static_cast<unsigned char>(c))) return invalid_name();
  }
  auto decoded = base::base64_decode(*header, base::Base64Padding::Canonical);
  // The character walk in clean_stem relies on valid UTF-8, so anything else is refused here.
  if (!decoded || !base::is_valid_utf8(*decoded)) return invalid_name();
  std::string_view name = *decoded;
  // The path goes before the dot is looked for: "a.b/c" leaves "c", which has no extension and is
  // refused, while "docs/Plan.v2.PDF" ends as "Plan.v2.pdf".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return invalid_name();
  std::string extension = base::full_lower_case(trimmed(name.substr(dot + 1)));
  if (std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), extension) ==
      ALLOWED_EXTENSIONS.end()) {
    return tl::unexpected(std::string("unsupported-type"));
  }
  return clean_stem(name.substr(0, dot)) + "." + extension;
}

void prune_embedded_files(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : entries) {
    std::error_code entry_ec;
    fs::file_time_type written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    // An entry exactly 24 hours old stays. One that cannot be read or removed is passed over, and
    // a later call tries it again.
    if (written < now - EMBEDDED_FILE_LIFETIME) fs::remove_all(entry.path(), entry_ec);
  }
}

Void save_and_open_embedded_file(const framework::AppHandle& app,
                                 const commands::RawRequest& request) {
  if (!request.is_raw()) return tl::unexpected(std::string("invalid-body"));
  const std::string& body = request.bytes();
  if (body.size() > EMBEDDED_FILE_MAX_BYTES) return tl::unexpected(std::string("too-large"));
  auto name = embedded_file_name(request.header(EMBEDDED_FILE_NAME_HEADER));
  if (!name) return tl::unexpected(std::move(name.error()));

  auto local_data = app.path().app_local_data_dir();
  if (!local_data) return failed(local_data.error());
  const fs::path folder = *local_data / EMBEDDED_FILES_FOLDER;
  prune_embedded_files(folder, fs::file_time_type::clock::now());

  // The files a page hands over are the user's: private folders, the outer one included.
  if (auto made = base::create_private_dir(folder); !made) return failed(made.error());
  // A random folder for each call keeps two files of the same name from overwriting each other.
  const fs::path own_folder = folder / base::uuid_v4();
  if (auto made = base::create_private_dir(own_folder); !made) return failed(made.error());
  const fs::path file = own_folder / *name;
  if (auto written = base::write_private_file(file, body); !written) {
    return failed(written.error());
  }
  // The file is left in place on success and failure alike, as the other program may still be
  // reading it; pruning in a later call removes it.
  if (auto opened = app.opener().open_path(file, std::nullopt); !opened) {
    return failed(opened.error());
  }
  return {};
}

commands::RowSet embedded_file_rows() {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::raw_request;
  using commands::Task;
  commands::RowSet rows;
  rows.push_back(async_command(
      "open_embedded_file", args(app(), raw_request()),
      [](framework::AppHandle app,
         commands::RawRequest request) -> Task<tl::expected<void, std::string>> {
        // Up to 100 MiB to write: off the runtime's own threads.
        auto saving =
            base::async::run_blocking([app = std::move(app), request = std::move(request)] {
              return save_and_open_embedded_file(app, request);
            });
        // The task is named before it is awaited for the g++ 12 reason given in exit.cpp.
        co_return co_await std::move(saving);
      }));
  return rows;
}

}  // namespace orvik::shell
