// Session files: the listing's scan reads only the meta, the loader the whole session. They must
// accept exactly the same files and find the same meta; a session read back from the text the
// store writes is the same session.
#include <string>

#include "agent/common/conversation.hpp"
#include "agent/hub/session_list_scan.hpp"
#include "fuzz_target.hpp"

ORVIK_FUZZ_TARGET(session_file) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto meta = orvik::agent::hub::scan_session_meta(text);
  const auto session = orvik::agent::common::parse_persisted_session(text);
  ORVIK_FUZZ_CHECK(meta.has_value() == session.has_value(),
                   session ? "the scan refused a session" : session.error());
  if (!session) return 0;
  ORVIK_FUZZ_CHECK(*meta == session->meta);
  const std::string saved = orvik::agent::common::persisted_session_to_json(*session);
  const auto again = orvik::agent::common::parse_persisted_session(saved);
  ORVIK_FUZZ_CHECK(again.has_value(), saved + " | " + again.error());
  ORVIK_FUZZ_CHECK(*again == *session, saved);
  return 0;
}
