#pragma once
// What the program's exit sequence asks of the uploads.
namespace orvik::recordings {

// Stops and forgets the batch uploads of user files and deletes the files of sessions marked for
// clean-up, without waiting for their runs. Running recording uploads are left alone: they end
// with the process.
void clear_upload_sessions();

}  // namespace orvik::recordings
