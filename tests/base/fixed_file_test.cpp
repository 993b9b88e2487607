/*
 * Checks that a read at a fixed path returns a regular file's bytes and otherwise gives an error
 * telling a wrong file type, a missing file and an oversized one apart. Each test fills a private
 * temporary folder, made in SetUp and removed in TearDown. A blocking open of a pipe without a
 * writer would hang the test, not fail it.
 */
#include "base/fixed_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "scoped_env.hpp"

namespace orvik::base {
namespace {

namespace fs = std::filesystem;

class FixedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = make_private_temp_dir("orvik-fixed-file-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_ = *dir;
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Whatever stands at the path, the read answers at once: a regular file (or a link to one) is
// read, anything else is refused without being opened.
TEST_F(FixedFileTest, ReadsOnlyARegularFileAndNeverBlocks) {
  std::ofstream(dir_ / "settings.json") << "{\"a\":1}";
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink(dir_ / "settings.json", dir_ / "link");
  fs::create_symlink(dir_ / "pipe", dir_ / "link-to-pipe");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "socket").string();
  // The struct was zeroed and its last byte is left alone, so the path stays terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding alone creates the socket's entry in the folder; nothing needs to listen.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string name;
    // Zero can mark success because no file type has that value.
    mode_t type;  // 0: read
    std::string text;
  };
  // The type is that of a link's target: "link-to-pipe" reports a pipe, and "zero" a character
  // device whose data would never end.
  const Case cases[] = {
      {"settings.json", 0, "{\"a\":1}"},
      {"link", 0, "{\"a\":1}"},
      {"pipe", S_IFIFO, "not a regular file (named pipe)"},
      {"link-to-pipe", S_IFIFO, "not a regular file (named pipe)"},
      {"folder", S_IFDIR, "Is a directory (os error 21)"},
      {"zero", S_IFCHR, "not a regular file (character device)"},
      {"socket", S_IFSOCK, "not a regular file (socket)"},
  };
  for (const Case& c : cases) {
    auto read = read_fixed_file(dir_ / c.name);
    if (c.type == 0) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text();
      EXPECT_EQ(*read, c.text);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().type, c.type) << c.name;
    EXPECT_FALSE(read.error().missing()) << c.name;
    EXPECT_EQ(read.error().text(), c.text) << c.name;
  }
  ::close(listener);
}

TEST_F(FixedFileTest, MissingAndOversizeAreToldApart) {
  auto missing = read_fixed_file(dir_ / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(read_fixed_file(dir_ / "none" / "deeper.json").error().missing());
  // A path with a zero byte inside counts as missing and is not cut to "a".
  EXPECT_TRUE(read_fixed_file(std::string("a\0b", 3)).error().missing());

  std::ofstream(dir_ / "big") << std::string(11, 'x');
  // The limit is inclusive: 11 bytes fail against 10 and pass against 11.
  EXPECT_TRUE(read_fixed_file(dir_ / "big", 10).error().too_large);
  EXPECT_EQ(*read_fixed_file(dir_ / "big", 11), std::string(11, 'x'));
}

// The XDG user folders come from a file at a fixed path too: a pipe there gives the default.
TEST_F(FixedFileTest, AUserFolderFileThatIsAPipeGivesTheDefaultFolder) {
  test_support::ScopedEnv env("XDG_CONFIG_HOME", dir_.string());
  // The default folder is built on HOME, while XDG_CONFIG_HOME decides where user-dirs.dirs is
  // looked up.
  env.set("HOME", dir_.string());
  ASSERT_EQ(::mkfifo((dir_ / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(user_dir("DOWNLOAD"), dir_ / "Downloads");
}

}  // namespace
}  // namespace orvik::base
