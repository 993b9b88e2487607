// The working folder's key: the name of its session folder and of its allowlist entry.
#include "agent/common/project_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvik::agent::common {
namespace {

TEST(SanitizePathComponentTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "root"},        {"///", "-"},       {"/home/ann/my_proj", "-home-ann-my-proj"},
      {"a.b__c", "a-b-c"}, {"città", "citt-"}, {std::string(150, 'a'), std::string(120, 'a')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_path_component(in), out) << in;
}

TEST(ProjectSessionDirNameTest, KnownNamesAndStableKeys) {
  // The hash is FNV-1a 64 over the key's bytes.
  EXPECT_EQ(project_session_dir_name("/home/ann/my_proj"), "-home-ann-my-proj-913973a9f66ef442");
  EXPECT_EQ(project_session_dir_name("/"), "--af63a24c860189fe");
  // Trailing separators, "." and ".." components and repeated separators do not matter.
  for (const char* same :
       {"/home/ann/my_proj/", "/home/ann/./my_proj", "/home//ann/x/../my_proj"}) {
    EXPECT_EQ(project_session_dir_name(same), project_session_dir_name("/home/ann/my_proj"))
        << same;
  }
  // Letter case does: two such folders are two projects on this file system.
  EXPECT_EQ(project_session_dir_name("/home/Ann/my_proj"), "-home-Ann-my-proj-d262b99602704fa2");
  // A relative folder is taken from the current one.
  EXPECT_EQ(project_session_dir_name("rel"),
            project_session_dir_name((std::filesystem::current_path() / "rel").string()));
  EXPECT_EQ(absolute_normalized_path("/a/b/../c/"), "/a/c");
}

TEST(ProjectSessionDirNameTest, LongKeysAreCutAndTellApartByTheirHash) {
  const std::string base = "/" + std::string(120, 'x');
  const std::string a = project_session_dir_name(base + "/a");
  const std::string b = project_session_dir_name(base + "/b");
  EXPECT_EQ(a.size(), 113u);
  EXPECT_EQ(a.substr(0, 97), "-" + std::string(95, 'x') + "-");
  EXPECT_EQ(a.substr(0, 96), b.substr(0, 96));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvik::agent::common
