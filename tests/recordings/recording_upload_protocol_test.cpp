// The wire of the recording upload without the worker: addresses, keys, content types, the
// answer records and their acceptance rules, and the reading of answers from the peer.
#include "recordings/recording_upload_protocol.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "upload_test_support.hpp"

namespace orvik::recordings {
namespace {

using testing::json;
using testing::run_task;
using testing::TempDir;
using testing::UploadPeer;

// Each base is reduced to the same root before a fixed path is appended: whether it ends in two
// slashes, one or none, no double slash may appear before api. The worker tests lean on this,
// since their fixture hands the worker a base that ends in two slashes.
TEST(UploadProtocolTest, AddressesDropEveryTrailingSlash) {
  EXPECT_EQ(transfers_address("https://k.local//"),
            "https://k.local/api/files/upload/recording/transfers");
  EXPECT_EQ(recording_upload_address("https://k.local/"),
            "https://k.local/api/files/upload/recording");
  EXPECT_EQ(plain_upload_address("https://k.local"), "https://k.local/api/files/upload");
}

TEST(UploadProtocolTest, TheTransferKeyNamesOneRecording) {
  const std::string digest(64, 'a');
  const std::string key = transfer_key("take.wav", 10, digest);
  // The key becomes a path segment in the chunk and complete addresses, so it must need no
  // escaping: 64 characters, each a lowercase hex digit.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Equal inputs must give an equal key: a later attempt creates the transfer again under this
  // key, and that is how it finds the bytes already held.
  EXPECT_EQ(transfer_key("take.wav", 10, digest), key);
  // The name counts by exact case, so take.wav and Take.wav do not share a transfer.
  EXPECT_NE(transfer_key("Take.wav", 10, digest), key);
  // Another recording under the same name gets a transfer of its own.
  EXPECT_NE(transfer_key("take.wav", 11, digest), key);
  // With the same name and size, the digest alone must separate two recordings, or the bytes of
  // one could be continued with those of the other.
  EXPECT_NE(transfer_key("take.wav", 10, std::string(64, 'b')), key);
  // The parts cannot slide into each other.
  EXPECT_NE(transfer_key("a:1", 2, digest), transfer_key("a", 12, digest));
}

// The body is compared as text and not as parsed JSON, so the order of the keys and the absence of
// spaces are part of the expectation. The ä stays a plain character instead of turning into an
// escape, and the size is a bare number.
TEST(UploadProtocolTest, CreateBodyHasItsKeysInByteOrder) {
  EXPECT_EQ(create_transfer_body("k", "näme.wav", "d", 42),
            R"({"key":"k","name":"näme.wav","sha256":"d","size":42})");
}

TEST(UploadProtocolTest, ContentTypeComesFromTheExactExtension) {
  // The extension is what follows the last dot of the last path component, compared by exact case.
  // So a.tar.wav counts as wav and a.M4A as unknown; .wav has a leading dot but no extension, and
  // in a.wav/b the dot belongs to the directory. The unknown ones fall back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp4", "video/mp4"},
      {"a.wav", "audio/wav"},
      {"a.m4a", "audio/mp4"},
      {"a.M4A", "application/octet-stream"},
      {"a.ogg", "audio/ogg"},
      {"dir.x/a.jpg", "image/jpeg"},
      {".wav", "application/octet-stream"},
      {"dir/.wav", "application/octet-stream"},
      {"a.tar.wav", "audio/wav"},
      {"noext", "application/octet-stream"},
      {"a.wav/b", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(upload_content_type(name), type) << name;
}

TEST(UploadProtocolTest, StatusTextsAndRetryableStatuses) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a registered phrase still yields a text, because failure messages are built
  // from it; /e8 further down expects this same wording.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // The pairs fix the edges of the rule: 500, 503 and 599 retry while 499 and 600 do not, and 429
  // retries while its neighbours 428 and 430 do not. 404 is retryable and 405 is not, though both
  // can mean that the endpoint is missing.
  const std::pair<int, bool> cases[] = {
      {200, false}, {400, false}, {403, false}, {404, true},  {405, false},
      {408, true},  {409, true},  {410, false}, {413, false}, {422, true},
      {425, true},  {428, false}, {429, true},  {430, false}, {499, false},
      {500, true},  {503, true},  {599, true},  {600, false},
  };
  for (const auto& [status, retryable] : cases) {
    EXPECT_EQ(is_retryable_status(status), retryable) << status;
  }
}

TEST(UploadProtocolTest, TransferStateReading) {
  auto read = [](std::string_view text) { return base::json::read_document<TransferState>(text); };
  // The unknown member x is skipped, so an answer with additional fields still reads.
  auto full = read(R"({"offset":1,"size":2,"sha256":"s","chunkBytes":3,"url":"u","x":[1]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->offset, 1u);
  EXPECT_EQ(full->chunk_bytes, 3u);
  EXPECT_EQ(full->url, "u");
  // A null url reads as no url. The difference counts, because a url in the answer is what marks a
  // transfer as finished.
  auto null_url = read(R"({"offset":1,"size":2,"sha256":"s","chunkBytes":3,"url":null})");
  ASSERT_TRUE(null_url);
  EXPECT_FALSE(null_url->url);
  // The record may also come as an array, its values taken by position: offset, size, sha256,
  // chunkBytes, url.
  auto as_array = read(R"([1,2,"s",3,null])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->size, 2u);
  // In order: a required field left out, a negative, a fractional and a quoted offset, a repeated
  // key, text after the document, and no document at all. None may be coerced or half read, since
  // the offset and the chunk size decide which bytes are sent next.
  for (const char* bad : {R"({"offset":1,"size":2,"sha256":"s"})",
                          R"({"offset":-1,"size":2,"sha256":"s","chunkBytes":3})",
                          R"({"offset":1.5,"size":2,"sha256":"s","chunkBytes":3})",
                          R"({"offset":"1","size":2,"sha256":"s","chunkBytes":3})",
                          R"({"offset":1,"offset":1,"size":2,"sha256":"s","chunkBytes":3})",
                          R"({"offset":1,"size":2,"sha256":"s","chunkBytes":3} x)", ""}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  EXPECT_NE(read(R"({"offset":1,"size":2,"sha256":"s"})").error().find("chunkBytes"),
            std::string::npos);
  // The multipart answer is read by the same rules: by position here, with null standing for an
  // absent size.
  auto response = base::json::read_document<UploadResponse>(R"(["u",null])");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->url, "u");
  EXPECT_FALSE(response->size);
}

TEST(UploadProtocolTest, AcceptanceRules) {
  const std::string digest(64, 'a');
  // Builds an answer that fits a recording of 100 bytes unless a case says otherwise; a case that
  // gives no digest gets the expected one.
  auto state = [&](std::uint64_t offset, std::uint64_t chunk, std::optional<std::string> url = {},
                   std::string sha = "", std::uint64_t size = 100) {
    return TransferState{offset, size, sha.empty() ? digest : sha, chunk, std::move(url)};
  };
  struct Case {
    TransferState state;
    AnswerTo to;
    // Counts for Chunk answers. A Create answer at offset 100 passes below although 0 stands here,
    // because a resumed transfer may already hold bytes.
    std::uint64_t expected_offset;
    std::optional<std::string_view> failure;
  };
  const std::string upper(64, 'A');
  // The chunk size must lie between 1 and 4194304, and the offset may reach the size but not pass
  // it: 100 of 100 is accepted, 101 refused. The digest is compared by exact case. A Chunk answer
  // must stand exactly at the expected offset, so 49 instead of 50 counts as moved.
  const Case cases[] = {
      {state(0, 4194304), AnswerTo::Create, 0, std::nullopt},
      {state(100, 1), AnswerTo::Create, 0, std::nullopt},
      {state(0, 0), AnswerTo::Create, 0, kIntegrityText},
      {state(0, 4194305), AnswerTo::Create, 0, kIntegrityText},
      {state(101, 1), AnswerTo::Create, 0, kIntegrityText},
      {state(0, 1, std::nullopt, upper), AnswerTo::Create, 0, kIntegrityText},
      {state(0, 1, std::nullopt, "", 99), AnswerTo::Create, 0, kIntegrityText},
      {state(50, 1), AnswerTo::Chunk, 50, std::nullopt},
      {state(49, 1), AnswerTo::Chunk, 50, kOffsetMovedText},
      {state(100, 1), AnswerTo::Complete, 0, kNoFinalText},
      {state(100, 1, "u"), AnswerTo::Complete, 0, std::nullopt},
      // The missing url is tested first, the integrity last.
      {state(100, 0), AnswerTo::Complete, 0, kNoFinalText},
      {state(100, 0, "u"), AnswerTo::Complete, 0, kIntegrityText},
  };
  for (const auto& c : cases) {
    auto ok = accept_state(c.state, c.to, 100, digest, c.expected_offset);
    if (!c.failure) {
      EXPECT_TRUE(ok) << ok.error().message;
      continue;
    }
    ASSERT_FALSE(ok) << *c.failure;
    EXPECT_EQ(ok.error().message, *c.failure);
    // The integrity failure is the only final one. A moved offset or an absent url is worth a new
    // attempt, which asks the server again where it stands.
    EXPECT_EQ(ok.error().retryable, *c.failure != kIntegrityText);
    EXPECT_FALSE(ok.error().endpoint_missing);
  }
}

TEST(UploadProtocolTest, ReadsTheAnswersOfTheServer) {
  TempDir dir;
  auto reply = [](json r) { return json::array({std::move(r)}); };
  // Each answer has a path of its own, so a request draws its reply whatever the order of the
  // requests.
  const json rules = json::array({
      {{"path_suffix", "/e1"},
       {"replies", reply({{"status", 409}, {"body", R"({"error":"x y"})"}})}},
      {{"path_suffix", "/e2"}, {"replies", reply({{"status", 404}, {"body", R"({"error":5})"}})}},
      {{"path_suffix", "/e3"}, {"replies", reply({{"status", 405}, {"body", "[1]"}})}},
      {{"path_suffix", "/e4"}, {"replies", reply({{"status", 503}, {"body", "down"}})}},
      {{"path_suffix", "/e5"}, {"replies", reply({{"status", 413}})}},
      {{"path_suffix", "/e6"}, {"replies", reply({{"status", 200}})}},
      {{"path_suffix", "/e7"}, {"replies", reply({{"break_body", true}})}},
      {{"path_suffix", "/e8"}, {"replies", reply({{"status", 599}})}},
  });
  UploadPeer peer(dir, rules);
  base::HttpClient client;
  auto answer = [&](std::string path, AuthHeaders auth = {}) {
    base::HttpRequest request("PUT", peer.url(path));
    for (const auto& [n, v] : auth) request.headers.push_back({n, v});
    return run_task(read_transfer_response(client, std::move(request)));
  };
  struct Case {
    std::string path;
    std::string message;
    bool retryable, endpoint_missing;
  };
  // A string under error in the body becomes the message, as for /e1. Where error is a number, or
  // the body is an array, plain text or absent, the message is built from the status.
  // Endpoint_missing is set for 404 and 405, whether or not the status is retryable.
  const Case cases[] = {
      {"/e1", "x y", true, false},
      {"/e2", "Invio non riuscito (404 Not Found). La copia locale è conservata.", true, true},
      {"/e3", "Invio non riuscito (405 Method Not Allowed). La copia locale è conservata.", false,
       true},
      {"/e4", "Invio non riuscito (503 Service Unavailable). La copia locale è conservata.", true,
       false},
      {"/e5", "Invio non riuscito (413 Content Too Large). La copia locale è conservata.", false,
       false},
      {"/e8", "Invio non riuscito (599 <unknown status code>). La copia locale è conservata.", true,
       false},
  };
  for (const auto& c : cases) {
    auto got = answer(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), (TransferFailure{c.message, c.retryable, c.endpoint_missing}))
        << c.path << ": " << got.error().message;
  }
  // A 200 without a body confirms nothing: the record cannot be read from it, so it ends as a
  // retryable failure.
  auto empty = answer("/e6");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("Conferma del kelvo non valida: "));
  EXPECT_TRUE(empty.error().retryable);
  // The peer's own 404 for an unknown transfer, its body cut short: the body is read first.
  auto broken = answer("/e7");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Conferma del kelvo non ricevuta: "))
      << broken.error().message;
  EXPECT_TRUE(broken.error().retryable);
  EXPECT_FALSE(broken.error().endpoint_missing);
  // The space makes the header name invalid, so the request fails before it is sent, yet it is
  // reported with the text and retryability of a broken connection.
  auto bad_header = answer("/e1", {{"Bad Name", "v"}});
  ASSERT_FALSE(bad_header);
  EXPECT_TRUE(bad_header.error().message.starts_with("Connessione al kelvo interrotta: "));
  EXPECT_TRUE(bad_header.error().retryable);
  // Six table cases plus /e6 and /e7 make eight.
  EXPECT_EQ(peer.records().size(), 8u);  // the refused header sent nothing
}

}  // namespace
}  // namespace orvik::recordings
