/*
 * Checks how a notification request falls back step by step and how a sender's picture becomes a
 * cached file. Requests go through the command harness to a fake notification service: with a
 * route they ask for a clickable notification, then for one without the picture, then for a plain
 * one. The fixture collects opened routes and log lines for comparison. The picture cache is also
 * driven directly over a temporary folder, first with inline data for age and size limits, then
 * with downloads from a local HTTPS peer.
 */
#include "surfaces/notifications.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "../base/http_test_support.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "command_harness.hpp"
#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "scoped_env.hpp"
#include "surfaces/surfaces_rows.hpp"

namespace orvik::surfaces {
namespace {

namespace fs = std::filesystem;
using base::testing::HttpPeer;
using base::testing::TempDir;
using nlohmann::json;

// The PNG signature followed by text that is no image: the cache goes by declared type and size
// and does not decode the picture.
const std::string kPng = "\x89PNG\r\n\x1a\nfake";
std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + base::base64_encode(bytes);
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the app starts, so that its cache folder, and avatars() with it, lies in dir_ and
    // not in the user's own cache.
    env_.set("XDG_CACHE_HOME", dir_.path().string());
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows([this](const framework::AppHandle&, const std::string& route) {
      opened_.push_back(route);
    }));
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    // Installed after the start, so start-up lines do not disturb the checks that expect an empty
    // log or a single line.
    base::log::set_sink_for_tests([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink captures this, so it has to go before the fixture does; a later log line would write
  // into a destroyed object.
  void TearDown() override { base::log::set_sink_for_tests({}); }

  framework::headless::Answer send(const json& body) {
    return harness_->client().invoke("send_notification", body);
  }
  framework::headless::FakeNotifications& fake() {
    return harness_->backend().notifications_fake();
  }
  fs::path avatars() const {
    return harness_->app().path().app_cache_dir().value() / "notification-avatars";
  }

  TempDir dir_;
  test_support::ScopedEnv env_;
  std::unique_ptr<framework::headless::Harness> harness_;
  std::vector<std::string> opened_;
  std::vector<std::string> log_;
};

TEST_F(Notify, ARouteMakesItClickableAndFailuresFallBack) {
  // No route: plain, and the image is not even looked at.
  EXPECT_TRUE(send({{"title", "t"}, {"body", "b"}, {"image", data_url("image/png", kPng)}}).ok);
  // A route: clickable; its click opens the route.
  EXPECT_TRUE(send({{"title", "<a&b>"}, {"body", "b"}, {"route", "/chat/1"}, {"tag", "x"}}).ok);
  auto shown = fake().shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].on_activate);
  // The first request carried a valid picture, so a missing cache folder shows that a plain
  // notification stores none.
  EXPECT_FALSE(fs::exists(avatars()));
  ASSERT_TRUE(shown[1].on_activate);
  EXPECT_EQ(shown[1].title, "<a&b>");
  EXPECT_FALSE(shown[1].image);
  // Plays the click by hand; the handler given to command_rows then records the route.
  shown[1].on_activate();
  EXPECT_EQ(opened_, (std::vector<std::string>{"/chat/1"}));
  EXPECT_TRUE(log_.empty());

  // The clickable one fails: one warning, then plain.
  fake().fail(std::string("no daemon"), std::nullopt);
  // The first argument of fail() is the error for clickable notifications, the second the one for
  // plain ones; with nullopt the plain one gets through.
  EXPECT_TRUE(send({{"title", "t"}, {"body", "b"}, {"route", "/r"}}).ok);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("[app_core::os_notification][WARN] [notification] routed toast failed, "
                         "falling back to the plugin: no daemon"),
            std::string::npos)
      << log_[0];
  EXPECT_FALSE(fake().shown().back().on_activate);
  // Both fail: the plain one's error is the answer.
  fake().fail(std::string("no daemon"), std::string("plain failed"));
  EXPECT_EQ(send({{"title", "t"}, {"body", "b"}, {"route", "/r"}}).value, "plain failed");
  EXPECT_FALSE(send({{"title", "t"}}).ok);
}

TEST_F(Notify, ASenderPictureIsCachedOrDropped) {
  const std::string image = data_url("image/png", kPng);
  EXPECT_TRUE(send({{"title", "t"}, {"body", "b"}, {"route", "/r"}, {"image", image}}).ok);
  // The stem comes from the whole data URL, the extension from the type it declares.
  const fs::path entry = avatars() / (avatar_stem(image) + ".png");
  EXPECT_EQ(fake().shown().back().image, entry.string());
  EXPECT_EQ(base::read_file(entry).value(), kPng);
  // A single entry means that no temporary file was left beside the picture.
  EXPECT_EQ(std::distance(fs::directory_iterator(avatars()), fs::directory_iterator()), 1);

  // Pictures that cannot be had only drop the picture.
  for (const std::string& bad :
       {std::string(""), std::string("http://127.0.0.1/a.png"), data_url("image/PNG", kPng),
        data_url("image/png;name=a", kPng), std::string("data:image/png;base64,@@@@")}) {
    // The list has an empty string, plain HTTP, a type in capitals, a type with a parameter and
    // broken base64. The answer stays a success and the notification stays clickable.
    EXPECT_TRUE(send({{"title", "t"}, {"body", "b"}, {"route", "/r"}, {"image", bad}}).ok) << bad;
    EXPECT_FALSE(fake().shown().back().image) << bad;
    EXPECT_TRUE(fake().shown().back().on_activate);
  }
  // When the clickable one with the picture fails it is tried once more without it.
  fake().fail(std::string("no"), std::nullopt);
  // The failure set above hits both clickable attempts, with and without the picture, so the last
  // one shown is plain.
  EXPECT_TRUE(send({{"title", "t"}, {"body", "b"}, {"route", "/r"}, {"image", image}}).ok);
  EXPECT_FALSE(fake().shown().back().on_activate);
}

tl::expected<std::string, std::string> cache(const fs::path& dir, const std::string& image,
                                             AvatarOptions options = {}) {
  return base::testing::run(cache_sender_avatar(dir, image, options));
}

// Moves both the access and the modification time back by the given seconds; a negative number
// puts them in the future.
void age(const fs::path& file, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(SenderAvatar, TheCacheAndItsLimits) {
  // Pins the naming: if the same picture got another stem, entries already cached would no longer
  // be found.
  EXPECT_EQ(avatar_stem("abc"), "ef09e0f4895a251d");
  TempDir dir;
  const fs::path avatars = dir.path() / "notification-avatars";
  const std::string image = data_url("image/png", kPng);
  const std::string stem = avatar_stem(image);
  fs::create_directories(avatars);
  // A fresh jpg beats a stale png; an entry 23:59 old is used as it is.
  std::ofstream(avatars / (stem + ".png")) << "stale";
  std::ofstream(avatars / (stem + ".jpg")) << "fresh";
  age(avatars / (stem + ".png"), 86400);
  // A day is 86400 seconds and already counts as stale; 86340 is one minute less, which leaves the
  // test that minute to run. The jpg answers for a picture declared as png because the lookup goes
  // by stem.
  age(avatars / (stem + ".jpg"), 86340);
  EXPECT_EQ(cache(dir.path(), image).value(), (avatars / (stem + ".jpg")).string());
  // From the future, or a day old: obtained again.
  age(avatars / (stem + ".jpg"), -3600);
  // The jpg now lies an hour ahead and the png is a full day old, so neither can be used. The
  // picture is decoded again and overwrites the png, the file of its declared type.
  EXPECT_EQ(cache(dir.path(), image).value(), (avatars / (stem + ".png")).string());
  EXPECT_EQ(base::read_file(avatars / (stem + ".png")).value(), kPng);

  struct Case {
    std::string image;
    std::string error;
  };
  const std::string over(2796207, 'A');
  // Size is checked twice. The text in over is one character above the encoded limit and is
  // refused by its length, while kAvatarMaxBytes + 1 bytes get through as text and are refused
  // once decoded. An empty payload counts as a wrong size.
  const std::vector<Case> cases = {
      {"data:image/png,abc", "Invalid sender image"},
      {"data:image/png;base64", "Invalid sender image"},
      {"data:;base64," + base::base64_encode("x"), "Unsupported sender image"},
      {"data:image/png;base64," + over, "Sender image too large"},
      {"data:image/png;base64,", "Invalid sender image size"},
      {data_url("image/png", std::string(kAvatarMaxBytes + 1, 'x')), "Invalid sender image size"},
      {"ftp://127.0.0.1/x.png", "Sender image must use HTTPS"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache(dir.path(), c.image).error(), c.error) << c.error;
  // 2,796,206 bytes reach the decoder (and are refused by it, not by the length).
  auto at_limit = cache(dir.path(), "data:image/png;base64," + std::string(2796206, 'A'));
  // 2,796,206 is 4 x 699,051 + 2, so the text ends in an incomplete base64 group.
  EXPECT_NE(at_limit.error(), "Sender image too large");
}

TEST(SenderAvatar, DownloadsOverHttpsByTheDeclaredType) {
  TempDir dir;
  base::testing::make_test_ca(dir, "ca");
  auto reply = [](const std::string& type, std::size_t size, int status = 200) {
    return json{{"status", status},
                {"headers", json::array({json::array({"Content-Type", type})})},
                {"body", std::string(size, 'p')}};
  };
  const json script = {
      {"routes",
       json::array({
           {{"path", "/named.png"}, {"replies", {reply("image/png; name=a", 10)}}},
           {{"path", "/upper.png"}, {"replies", {reply("image/PNG", 10)}}},
           {{"path", "/jpg"}, {"replies", {reply("image/jpg", 10)}}},
           {{"path", "/limit"}, {"replies", {reply("image/gif", kAvatarMaxBytes)}}},
           {{"path", "/over"}, {"replies", {reply("image/gif", kAvatarMaxBytes + 1)}}},
           {{"path", "/moved"},
            {"replies",
             {json{{"status", 302},
                   {"headers", json::array({json::array({"Location", "/named.png"})})}}}}},
       })}};
  HttpPeer peer(dir, script, base::testing::tls_args(dir, "ca"));
  base::HttpClientConfig config;
  // The peer's certificate comes from the test CA, which the client would not accept without this
  // root.
  config.extra_root_pems = {base::testing::read_text(dir / "ca-ca.pem")};
  // With redirects off in the client, the 302 itself comes back as the answer.
  config.max_redirects = 0;
  auto client = base::HttpClient::build(config).value();
  AvatarOptions options;
  options.client = &client;
  auto url = [&](const std::string& path) { return peer.url(path, "https"); };
  auto named = cache(dir.path(), url("/named.png"), options);
  ASSERT_TRUE(named) << named.error();
  // A parameter after the type is cut off here, though a data URL with one is refused. The type
  // itself must match exactly, so "image/PNG" and "image/jpg" fail below.
  EXPECT_TRUE(named->ends_with(".png"));
  EXPECT_EQ(cache(dir.path(), url("/upper.png"), options).error(), "Unsupported sender image");
  EXPECT_EQ(cache(dir.path(), url("/jpg"), options).error(), "Unsupported sender image");
  // The limit is inclusive: kAvatarMaxBytes bytes are stored, one more is refused.
  EXPECT_TRUE(cache(dir.path(), url("/limit"), options)->ends_with(".gif"));
  EXPECT_EQ(cache(dir.path(), url("/over"), options).error(), "Sender image too large");
  // A redirect is not followed: its empty body is judged as the picture.
  EXPECT_EQ(cache(dir.path(), url("/moved"), options).error(), "Invalid sender image size");
  EXPECT_FALSE(cache(dir.path(), url("/missing"), options));
  // A second ask within the day makes no request.
  const auto before = peer.records().size();
  EXPECT_TRUE(cache(dir.path(), url("/named.png"), options));
  // Success alone could also come from a second download; the unchanged request count shows that
  // the stored file answered.
  EXPECT_EQ(peer.records().size(), before);
}

}  // namespace
}  // namespace orvik::surfaces
