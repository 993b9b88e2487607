#include "recordings/upload_lifecycle.hpp"

namespace orvik::recordings {

// The batch uploads keep their sessions here once they exist; until then there is nothing to
// clear.
void clear_upload_sessions() {}

}  // namespace orvik::recordings
