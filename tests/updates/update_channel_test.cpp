// Channel addresses beside the configured latest.json, the freshness query, rollback file names
// and the channel argument.
#include "updates/update_channel.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::updates {
namespace {

using base::Json;

Json endpoints(Json list) { return Json{{"endpoints", std::move(list)}}; }

// Each row runs one configured endpoint through the address builder, with want compared against
// either the address or the error, so a row that succeeds or fails unexpectedly also shows up as a
// mismatch.
TEST(ChannelEndpoints, AddressesBesideLatestJson) {
  struct Case {
    std::string endpoint;
    Channel channel;
    std::string file;
    std::string want;  // the address, or the error text
  };
  const std::string bad =
      "Version history requires an HTTP updater endpoint ending in /latest.json";
  // Known placeholders are filled in, while {{bundle_type}} is left alone and comes out
  // percent-encoded. The nightly segment goes straight after the host, ahead of the whole
  // configured path. A configured query is kept but the fragment is dropped, so ?x=1#top leaves
  // ?x=1. The last three rows are refused: a trailing slash, a file name that merely ends in
  // latest.json, and a scheme other than HTTP.
  const Case cases[] = {
      {"https://h/update/{{target}}/{{arch}}/latest.json", Channel::stable, "latest.json",
       "https://h/update/windows/x86_64/latest.json"},
      {"https://h/update/{{target}}/{{arch}}/latest.json", Channel::nightly, "versions.json",
       "https://h/nightly/update/windows/x86_64/versions.json"},
      {"https://h/latest.json", Channel::nightly, "latest.json", "https://h/nightly/latest.json"},
      {"https://h/a/latest.json?x=1#top", Channel::stable, "versions.json",
       "https://h/a/versions.json?x=1"},
      {"https://h/update/{{target}}/{{arch}}/latest.json", Channel::stable, "rollback/1.4.0.json",
       "https://h/update/windows/x86_64/rollback/1.4.0.json"},
      {"https://h/{{current_version}}/{{bundle_type}}/latest.json", Channel::stable, "latest.json",
       "https://h/4.3.61/%7B%7Bbundle_type%7D%7D/latest.json"},
      {"https://h/a/latest.json/", Channel::stable, "latest.json", bad},
      {"https://h/a/mylatest.json", Channel::stable, "latest.json", bad},
      {"ftp://h/a/latest.json", Channel::stable, "latest.json", bad},
  };
  for (const Case& c : cases) {
    auto urls = channel_updater_endpoints(endpoints({c.endpoint}), "windows", "x86_64", "4.3.61",
                                          c.channel, c.file);
    if (urls) {
      ASSERT_EQ(urls->size(), 1u);
      EXPECT_EQ(urls->front(), c.want) << c.endpoint;
    } else {
      EXPECT_EQ(urls.error(), c.want) << c.endpoint;
    }
  }
}

TEST(ChannelEndpoints, ConfigurationFaults) {
  const std::string none = "Updater endpoints are not configured";
  // Success collapses to "ok", which matches none of the expectations below, so a faulty
  // configuration that is accepted fails the test.
  auto check = [](const Json& updater) {
    auto urls = channel_updater_endpoints(updater, "windows", "x86_64", "1.0.0", Channel::stable,
                                          "latest.json");
    return urls ? std::string("ok") : urls.error();
  };
  // An empty list, a missing member and a value that is not an object must all give the same
  // message.
  EXPECT_EQ(check(endpoints(Json::array())), none);
  EXPECT_EQ(check(Json::object()), none);
  EXPECT_EQ(check(Json("https://h/latest.json")), none);
  // One entry of the wrong type fails the whole list, even though the entry before it is valid.
  EXPECT_EQ(check(endpoints({"https://h/latest.json", 5})), "Invalid updater endpoint");
  // A string without a scheme is reported with further detail after the colon, so just the prefix
  // is fixed here.
  EXPECT_TRUE(check(endpoints({"latest.json"})).starts_with("Invalid updater endpoint: "));
  auto missing =
      resolve_channel_endpoints_from(nullptr, "1.0.0", Channel::stable, "latest.json", 0);
  EXPECT_EQ(missing.error(), "Updater is not configured");
}

TEST(ChannelEndpoints, FreshQueryOnlyOnManifestsOfTheMinute) {
  // The three entries cover no query, an existing query and a bare question mark; the joining
  // character must be right for each.
  const Json updater = endpoints(
      {"https://h/a/latest.json", "https://h/b/latest.json?x=1", "https://h/c/latest.json?"});
  // The last argument is a time in seconds and the query carries whole minutes: 1740000059 / 60
  // gives 29000000, with the 59 spare seconds cut off.
  auto urls = resolve_channel_endpoints_from(&updater, "1.0.0", Channel::stable, "versions.json",
                                             60 * 29'000'000 + 59);
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://h/a/versions.json?fresh=29000000",
                                             "https://h/b/versions.json?x=1&fresh=29000000",
                                             "https://h/c/versions.json?fresh=29000000"}));
  auto before_1970 =
      resolve_channel_endpoints_from(&updater, "1.0.0", Channel::stable, "latest.json", 0);
  EXPECT_EQ(before_1970->front(), "https://h/a/latest.json?fresh=0");
  // Second 999 would be minute 16, yet a rollback manifest address gets no freshness query.
  auto rollback =
      resolve_channel_endpoints_from(&updater, "1.0.0", Channel::stable, "rollback/1.0.json", 999);
  EXPECT_EQ(rollback->front(), "https://h/a/rollback/1.0.json");
}

TEST(RollbackManifestPath, StaysInsideTheRollbackFolder) {
  for (const char* bad : {"", ".", "..", "1.0 ", "1/0", "1,0", "..\\x", "../x"}) {
    EXPECT_EQ(rollback_manifest_path(bad).error(), "Invalid rollback version") << bad;
  }
  // Three dots pass although one or two are refused, because "..." is an ordinary file name and
  // does not lead to a parent folder.
  for (const char* good : {"1.0.0", "beta", "1.0.0-rc.1+b.5", "..."}) {
    EXPECT_EQ(rollback_manifest_path(good).value(), std::string("rollback/") + good + ".json");
  }
}

TEST(ChannelArgument, NamesOrUnitObjects) {
  // The parse result is dereferenced unchecked, so the texts passed in must be valid JSON. Errors
  // get a prefix that no channel name has, which keeps the two outcomes apart.
  auto read = [](const char* text) {
    auto node = base::json::read_document<base::json::Node>(text);
    auto arg = ChannelArg::from_json(*node);
    return arg ? std::string(channel_name(arg->value)) : "error: " + arg.error();
  };
  EXPECT_EQ(read(R"("stable")"), "stable");
  EXPECT_EQ(read(R"({"nightly": null})"), "nightly");
  // Matching is case-sensitive. In the object form the value must be null and there must be a
  // single member.
  EXPECT_NE(read(R"("Nightly")").find("unknown variant"), std::string::npos);
  EXPECT_TRUE(read(R"({"nightly": 1})").starts_with("error: "));
  EXPECT_TRUE(read(R"({"stable": null, "nightly": null})").starts_with("error: "));
  EXPECT_NE(read("1").find("string or map"), std::string::npos);
}

}  // namespace
}  // namespace orvik::updates
