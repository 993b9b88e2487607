/*
 * Forwards the exit-time clearing to the batch upload code, with a default-constructed
 * BatchUploadSessions.
 */
#include "recordings/upload_lifecycle.hpp"

#include "recordings/batch_upload_sessions.hpp"

namespace orvik::recordings {

void clear_upload_sessions() { clear_batch_upload_sessions(BatchUploadSessions{}); }

}  // namespace orvik::recordings
