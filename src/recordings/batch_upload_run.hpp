#pragma once
// The run of one batch-upload session: its files in batches, one batch at a time, from the
// session's position to its end, with progress events, smaller batches after the server refuses
// one as too large, pause and cancel between batches, a desktop notification at the end and,
// when the session asks, the deletion of the files the server accepted.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "recordings/batch_upload_request.hpp"
#include "recordings/batch_upload_sessions.hpp"

namespace orvik::recordings {

// Shows the desktop notification at the end of a run; what it cannot show it drops.
using UploadNotifier = std::function<void(const std::string& title, const std::string& body)>;

struct BatchUploadContext {
  BatchUploadSessions sessions;
  BatchUploadTimings timings;
  UploadEventSink events;
  UploadNotifier notify;
};

inline constexpr std::string_view kSessionNotFound = "Session not found";

// Success: completion, a stop on a cancel message, or a session found already ended; the only
// failure is "Session not found".
boost::asio::awaitable<tl::expected<void, std::string>> perform_upload(BatchUploadContext context,
                                                                       std::string session_id,
                                                                       CancelReceiver receiver);

// The batch size that UPLOAD_MAX_FILES_PER_BATCH asks for: decimal digits with an optional
// leading "+", above 0 and within 64 bits; anything else (unset included) gives 2.
std::uint64_t max_files_per_batch(std::optional<std::string_view> value);

// The name a file is sent under: the last part of its relative path, else its path's file name.
std::string upload_item_name(const std::string& path, const std::string& relative_path);

}  // namespace orvik::recordings
