#pragma once
// open_embedded_file: a file a page holds in memory (its bytes as the raw body, its name Base64
// in the "x-file-name" header) is written to a folder of its own below the local data folder and
// opened with the system's default application. Only document and image types are taken, up to
// 100 MiB, under a cleaned name; folders older than a day are removed on the next call.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/command_rows.hpp"
#include "framework/fwd.hpp"

namespace orvik::shell {

inline constexpr std::uint64_t EMBEDDED_FILE_MAX_BYTES = 104'857'600;
inline constexpr std::string_view EMBEDDED_FILES_FOLDER = "embedded-files";
inline constexpr std::string_view EMBEDDED_FILE_NAME_HEADER = "x-file-name";
inline constexpr std::chrono::hours EMBEDDED_FILE_LIFETIME{24};

// The clean file name from the header's value: "invalid-name" or "unsupported-type" when it
// cannot be had.
tl::expected<std::string, std::string> embedded_file_name(const std::string* header);

// Removes every entry of the folder written more than a day before `now`; failures are ignored.
void prune_embedded_files(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// The body of the command; runs its file work on the calling thread.
tl::expected<void, std::string> save_and_open_embedded_file(const framework::AppHandle& app,
                                                            const commands::RawRequest& request);

commands::RowSet embedded_file_rows();

}  // namespace orvik::shell
