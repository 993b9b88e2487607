// The appliance's answers to uploads: the state of a resumable transfer (and the rules it must
// meet before the upload goes on), the answer to a single upload, and the answer to one batch of
// files.
#include <string>

#include "base/json_reader.hpp"
#include "fuzz_target.hpp"
#include "recordings/batch_upload_records.hpp"
#include "recordings/recording_upload_protocol.hpp"

namespace {

namespace rec = orvik::recordings;
namespace json = orvik::base::json;

std::uint64_t big_number(orvik::fuzz::Input& in) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | in.byte();
  return n;
}

}  // namespace

ORVIK_FUZZ_TARGET(upload_replies) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  switch (mode % 3) {
    case 0: {
      const std::uint64_t file_size = big_number(in) >> (in.byte() % 64);
      const std::uint64_t expected = big_number(in) >> (in.byte() % 64);
      const std::string_view digest = in.piece();
      const auto state = json::read_document<rec::TransferState>(in.rest());
      if (!state) break;
      for (const auto to : {rec::AnswerTo::Create, rec::AnswerTo::Chunk, rec::AnswerTo::Complete}) {
        const auto accepted = rec::accept_state(*state, to, file_size, digest, expected);
        // An accepted state never points past the file, nor asks for chunks of no size or
        // beyond the limit.
        if (accepted) {
          ORVIK_FUZZ_CHECK(state->offset <= file_size);
          ORVIK_FUZZ_CHECK(state->chunk_bytes >= 1 && state->chunk_bytes <= rec::kMaxChunkBytes);
        }
      }
      break;
    }
    case 1:
      (void)json::read_document<rec::UploadResponse>(in.rest());
      break;
    default: {
      const auto batch = rec::read_batch_response(in.rest());
      if (batch) {
        for (const auto& rejected : batch->rejected_files) (void)rejected.filename.size();
      }
      break;
    }
  }
  return 0;
}
