/*
 * Checks the file tools on two levels. Pure functions come first: render_file_lines, which cuts a
 * window out of a text or a ByteSource, then apply_edit and compare_entry_names. After them the
 * tools themselves run on a temporary workspace that contains a link leading outside. Expected
 * texts are built by small helpers that follow the numbered-line format, so a window is written as
 * a range plus a note. The workspace tests look at the returned text and then at the disk, since a
 * refused call must leave files, links and modes as they were.
 */
#include "agent/tools/file_tools.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "agent/tools/workspace.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using nlohmann::json;
using testing::TempTree;
namespace fs = std::filesystem;

// Joins the pieces with line feeds. With final_newline the text ends in one more, which the reader
// shows as an extra empty line.
std::string lines(int count, std::string_view each, bool final_newline) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += each;
  }
  if (final_newline) out += '\n';
  return out;
}

// The number is right-aligned in six columns and followed by a tab: 12 gets four blanks. The min
// keeps the unsigned subtraction from wrapping when a number has more than six digits; it then
// gets no padding.
std::string entry(int n, std::string_view text) {
  std::string num = std::to_string(n);
  return std::string(6 - std::min<size_t>(6, num.size()), ' ') + num + "\t" + std::string(text);
}

// Both ends are included. There is no line feed after the last entry, because the note brings its
// own.
std::string entries(int from, int to, std::string_view text) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    out += entry(i, text);
  }
  return out;
}

// Takes texts and not integers, since a fractional offset makes both values fractional, as in
// "1.5" and "2.5".
std::string note(std::string_view count, std::string_view next) {
  return "\n[" + std::string(count) + " more lines \u2014 use offset=" + std::string(next) +
         " to continue]";
}

TEST(ReadWindow, LinesOffsetsAndLimits) {
  const std::string five = lines(5, "x", false);
  const std::string big = lines(3000, "abc", false);
  struct Case {
    std::string name;
    std::string file;
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", json::object(), entry(1, "")},
      {"final line feed", "a\nb\n", json::object(),
       entry(1, "a") + "\n" + entry(2, "b") + "\n" + entry(3, "")},
      {"line cap", big, json::object(), entries(1, 2000, "abc") + note("1000", "2001")},
      {"continue", big, {{"offset", 2001}}, entries(2001, 3000, "abc")},
      {"offset 0", five, {{"offset", 0}}, entries(1, 5, "x")},
      {"offset -5", five, {{"offset", -5}}, entries(1, 5, "x")},
      {"offset null", five, {{"offset", nullptr}}, entries(1, 5, "x")},
      {"offset text", lines(12, "x", false), {{"offset", " 10 "}}, entries(10, 12, "x")},
      {"offset no number", five, {{"offset", "ten"}}, "(empty file)"},
      {"limit above cap", big, {{"limit", 5000}}, entries(1, 2000, "abc") + note("1000", "2001")},
      {"limit 0", five, {{"limit", 0}}, "(empty file)" + note("5", "1")},
      {"negative limit", five, {{"offset", 1}, {"limit", -2}}, entries(1, 3, "x") + note("2", "4")},
      {"offset beyond end", five, {{"offset", 9}}, "(empty file)"},
      {"limit as text", five, {{"limit", "2"}}, entries(1, 2, "x") + note("3", "3")},
      {"crlf", "a\r\nb", json::object(), entry(1, "a\r") + "\n" + entry(2, "b")},
      {"fractional offset",
       "a\nb\nc",
       {{"offset", 1.5}, {"limit", 1}},
       "   1.5\ta" + note("1.5", "2.5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_file_lines(c.file, c.file.size(), c.args), c.want);
  }
}

TEST(ReadWindow, LongLinesAndBudget) {
  // One line of 5000 units is cut to 2000. The mark is added to the line and there is no note,
  // because no further line follows.
  const std::string long_line(5000, 'y');
  EXPECT_EQ(render_file_lines(long_line, long_line.size(), json::object()),
            entry(1, std::string(2000, 'y') + "\u2026 [line truncated]"));
  // A character outside the BMP straddling the cut is left out whole.
  const std::string astral = std::string(1999, 'z') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(render_file_lines(astral, astral.size(), json::object()),
            entry(1, std::string(1999, 'z') + "\u2026 [line truncated]"));
  // Twenty lines of 2000 units: each entry is 2007 units, twelve fit in 25,000.
  const std::string wide = lines(20, std::string(2000, 'w'), false);
  const std::string got = render_file_lines(wide, wide.size(), json::object());
  EXPECT_EQ(got, entries(1, 12, std::string(2000, 'w')) + note("8", "13"));
}

TEST(ReadWindow, BinarySniff) {
  std::string binary(5000, 'a');
  // The last of the first 4096 bytes, and so the last place where a zero byte marks the file as
  // binary.
  binary[4095] = '\0';
  // The size in the message comes from the argument: 7000 is printed although the text holds 5000
  // bytes.
  EXPECT_EQ(render_file_lines(binary, 7000, json::object()),
            "[binary file, 7000 bytes \u2014 not shown]");
  std::string text(5000, 'a');
  // One byte later than above, outside the part that is examined, so the same zero byte leaves the
  // file readable as text.
  text[4096] = '\0';
  EXPECT_TRUE(render_file_lines(text, text.size(), json::object()).starts_with(entry(1, "aaa")));
}

// Serves `total` bytes of one repeated block without ever holding more than the block.
class GeneratedSource : public ByteSource {
 public:
  GeneratedSource(std::string block, std::uint64_t total)
      : block_(std::move(block)), total_(total) {}
  // The view points into block_ and is good as long as the source lives. An empty view means the
  // end. The last piece is shortened when the total is not a multiple of the block, so the served
  // bytes add up exactly.
  tl::expected<std::string_view, int> next() override {
    if (served_ >= total_) return std::string_view();
    const auto n = std::min<std::uint64_t>(block_.size(), total_ - served_);
    served_ += n;
    return std::string_view(block_.data(), n);
  }
  // Starts again from the first byte and counts the call, which lets a test tell how many passes
  // over the data were needed.
  bool rewind() override {
    served_ = 0;
    ++rewinds;
    return true;
  }
  int rewinds = 0;

 private:
  std::string block_;
  std::uint64_t total_;
  std::uint64_t served_ = 0;
};

TEST(ReadWindow, StreamsHugeFilesWithoutLoadingThem) {
  constexpr std::uint64_t kTotal = 512ull << 20;  // 512 MiB, never in memory at once
  // A 64 KiB block with no line feed, repeated 8192 times, makes the whole file a single line. The
  // reader must go through it while keeping no more than the start it will show.
  GeneratedSource one_line(std::string(1 << 16, 'h'), kTotal);
  auto got = render_file_lines(one_line, kTotal, json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, entry(1, std::string(2000, 'h') + "\u2026 [line truncated]"));

  // 8192 lines of 8 bytes fill 64 KiB and end in a line feed, so repeating the block never joins
  // two lines.
  GeneratedSource many(lines(8192, "0123456", true), kTotal);  // 8 bytes a line
  // There are 64 Mi + 1 pieces, so this limit leaves the first 2000 of them: 64 Mi + 1 - (64 Mi -
  // 1999). The size budget then ends the window earlier.
  auto tail = render_file_lines(many, kTotal, {{"offset", 1}, {"limit", -((64 << 20) - 1999)}});
  ASSERT_TRUE(tail);
  // An end counted from the back needs the number of lines first. One pass counts, and after a
  // single rewind the second pass renders.
  EXPECT_EQ(many.rewinds, 1);
  EXPECT_TRUE(tail->starts_with(entry(1, "0123456") + "\n"));
  // 64 Mi lines plus the empty piece after the last line feed; entries of 14 units and their
  // line feeds fill the 25,000-unit budget after 1666 lines.
  EXPECT_TRUE(tail->ends_with(entry(1666, "0123456") +
                              note(std::to_string((64 << 20) + 1 - 1666), "1667")));
}

TEST(LineNumberText, Forms) {
  EXPECT_EQ(line_number_text(12), "12");
  EXPECT_EQ(line_number_text(2.5), "2.5");
  // Written out in digits with no exponent. The value is beyond a 64-bit integer, so converting
  // through one would not give this text.
  EXPECT_EQ(line_number_text(1e21), "1000000000000000000000");
  EXPECT_EQ(line_number_text(std::nan("")), "NaN");
  EXPECT_EQ(line_number_text(-1.0 / 0.0), "-Infinity");
}

TEST(ApplyEdit, Table) {
  struct Case {
    std::string text, old_s, new_s;
    bool all;
    // A count of 0 marks a row that must fail; the loop below uses it to choose which check to
    // make.
    std::string want;  // new text, or the failure text
    size_t count;
  };
  // Matches do not overlap: in "aaa" the search for "aa" goes on after the first match, finds
  // nothing more and the edit is unique. Equal strings are refused before the check for an empty
  // one, so two empty strings get the "identical" text. Line ends are not adjusted, and bytes that
  // are not UTF-8 pass through unchanged.
  const std::vector<Case> cases = {
      {"aaa", "aa", "X", false, "Xa", 1},
      {"a b a", "a", "c", false,
       "old_string matches 2 locations. Provide a longer unique string, or set replace_all=true.",
       0},
      {"a b a", "a", "c", true, "c b c", 2},
      {"keep drop keep", " drop", "", false, "keep keep", 1},
      {"same", "", "", false, "old_string and new_string are identical.", 0},
      {"same", "x", "x", false, "old_string and new_string are identical.", 0},
      {"text", "", "y", false, "old_string must not be empty.", 0},
      {"a\r\nb", "a\nb", "c", false,
       "old_string not found in file. Read the file and match the exact text, including "
       "whitespace.",
       0},
      {"\xff\xfe ok \xff", "ok", "fine", false, "\xff\xfe fine \xff", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.old_s);
    auto got = apply_edit(c.text, c.old_s, c.new_s, c.all);
    if (c.count == 0) {
      EXPECT_EQ(got.error(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->text, c.want);
      EXPECT_EQ(got->count, c.count);
    }
  }
}

TEST(EntryNames, Order) {
  // The underscore comes before digits and digits before letters. Letters are ordered without
  // regard to case, with the small one first on a tie. Digits are compared one by one and not as
  // numbers, so file10 comes before file2.
  std::vector<std::string> names = {"file2", "file10", "File1", "_x", "A", "a", "b", "9"};
  std::stable_sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    return compare_entry_names(x, y) < 0;
  });
  EXPECT_EQ(names,
            (std::vector<std::string>{"_x", "9", "a", "A", "b", "File1", "file10", "file2"}));
}

class FileToolsRun : public ::testing::Test {
 protected:
  // The secret lies beside the workspace, not in it, and out_link is the way to reach it. The
  // folder must exist before the link, so that a tool following it would really find a file.
  void SetUp() override {
    ws = tree.root() / "ws";
    fs::create_directories(ws);
    testing::write_text(tree.root() / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(tree.root() / "outside", ws / "out_link");
  }

  // An empty cwd means the workspace root. The result is returned unchecked, because many tests
  // expect the error side.
  tl::expected<std::string, std::string> call(const engine::ToolPtr& tool, const json& args,
                                              const fs::path& cwd = {}) {
    engine::ToolContext ctx(ws.string(), (cwd.empty() ? ws : cwd).string(), {});
    return testing::run(tool->execute(args, ctx));
  }

  TempTree tree;
  fs::path ws;
};

TEST_F(FileToolsRun, OrderAndSlots) {
  const auto tools = file_tools();
  // The size is asserted, not just expected, because the lines below index the list.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]->name(), "read_file");
  EXPECT_EQ(tools[1]->name(), "write_file");
  EXPECT_EQ(tools[2]->name(), "edit_file");
  EXPECT_EQ(tools[3]->name(), "list_dir");
  EXPECT_TRUE(tools[0]->is_read_only());
  EXPECT_FALSE(tools[1]->is_read_only());
  EXPECT_FALSE(tools[2]->is_read_only());
  EXPECT_TRUE(tools[3]->is_read_only());
  // With no path, list_dir is labelled as the current folder. A path that is not a string is still
  // turned into text, as 7 shows.
  EXPECT_EQ(tools[3]->label(json::object()).value(), ".");
  EXPECT_EQ(tools[0]->label({{"path", 7}}).value(), "7");
  EXPECT_EQ(tools[2]->parameters()->dump(),
            R"({"properties":{"new_string":{"description":"Replacement text.","type":"string"},)"
            R"("old_string":{"description":"Exact text to replace.","type":"string"},)"
            R"("path":{"description":"Path to the file inside the selected workspace, relative )"
            R"(to the working directory.","type":"string"},"replace_all":{"description":)"
            R"("Replace every occurrence (default false).","type":"boolean"}},)"
            R"("required":["path","old_string","new_string"],"type":"object"})");
}

TEST_F(FileToolsRun, ReadFile) {
  testing::write_text(ws / "a.txt", "one\ntwo");
  auto read = make_read_file_tool();
  EXPECT_EQ(call(read, {{"path", "a.txt"}}).value(), entry(1, "one") + "\n" + entry(2, "two"));
  EXPECT_EQ(call(read, {{"path", "gone.txt"}}).error(),
            "ENOENT: no such file or directory, realpath '" + (ws / "gone.txt").string() + "'");
  // A path of nothing but blanks counts as empty and is refused before the disk is asked.
  EXPECT_EQ(call(read, {{"path", " "}}).error(), "path must not be empty.");
  EXPECT_EQ(call(read, {{"path", "."}}).error(),
            "EISDIR: illegal operation on a directory, open '" + ws.string() + "'");
  // The message repeats the path as the caller gave it, so it does not reveal where the link
  // leads.
  EXPECT_EQ(call(read, {{"path", "out_link/secret.txt"}}).error(),
            std::string(kSymlinkEscapeText) + "out_link/secret.txt");
}

// A named pipe, a socket and a device inside the workspace: every file tool answers at once with
// a clear refusal and leaves the file alone; none waits for a writer or a reader.
TEST_F(FileToolsRun, SpecialFilesAreRefusedWithoutBlocking) {
  // Nobody holds the other end, so an ordinary blocking open of this pipe would wait for ever.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (ws / "sock").string();
  // sun_path is a fixed array. "Less than" leaves room for the closing zero, which the copy below
  // includes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // bind alone creates the socket file; nothing has to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::pair<std::string, std::string>> specials = {{"fifo", "named pipe"},
                                                               {"sock", "socket"}};
  // A device node needs the right to make one (root, outside a container that forbids it).
  if (::mknod((ws / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    specials.emplace_back("null", "character device");
  }
  // Arguments each tool needs besides the path, which the loop fills in. With them complete, a
  // refusal comes from the kind of file and not from a missing argument.
  const std::vector<std::pair<engine::ToolPtr, json>> calls = {
      {make_read_file_tool(), json::object()},
      {make_edit_file_tool(), {{"old_string", "a"}, {"new_string", "b"}}},
      {make_write_file_tool(), {{"content", "x"}}},
      {make_list_dir_tool(), json::object()},
  };
  for (const auto& [name, kind] : specials) {
    for (const auto& [tool, extra] : calls) {
      SCOPED_TRACE(tool->name() + " on " + name);
      // A copy, so that the path of one round does not stay in the shared table.
      json args = extra;
      args["path"] = name;
      const std::string path = (ws / name).string();
      const auto start = std::chrono::steady_clock::now();
      const auto got = call(tool, args);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      ASSERT_FALSE(got);
      // list_dir wants a folder, so it does not name the kind of file; the other three expect a
      // regular file and say what they found instead.
      if (tool->name() == "list_dir") {
        EXPECT_EQ(got.error(), "ENOTDIR: not a directory, scandir '" + path + "'");
      } else {
        EXPECT_EQ(got.error(), "not a regular file (" + kind + "), open '" + path + "'");
      }
      // lstat looks at the entry itself. If writing or editing had put a regular file in its
      // place, this would show it.
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
    }
  }
  ::close(sock);
}

TEST_F(FileToolsRun, WriteFile) {
  auto write = make_write_file_tool();
  // Missing parent folders are made on the way. The count is in bytes: one accented letter gives
  // 2.
  EXPECT_EQ(call(write, {{"path", "a/b/c.txt"}, {"content", "\xC3\xA9"}}).value(),
            "Wrote 2 bytes to " + (ws / "a/b/c.txt").string());
  EXPECT_EQ(testing::read_text(ws / "a/b/c.txt"), "\xC3\xA9");

  testing::write_text(ws / "script.sh", "old");
  ::chmod((ws / "script.sh").c_str(), 0750);
  ASSERT_TRUE(call(write, {{"path", "script.sh"}, {"content", "new"}}));
  EXPECT_EQ(testing::read_text(ws / "script.sh"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((ws / "script.sh").c_str(), &st), 0);
  // The mask removes the file type and leaves the permission and special bits. The script keeps
  // 0750, so overwriting it does not cost it the right to run.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A link that stays inside is written through; the link itself stays.
  fs::create_symlink(ws / "script.sh", ws / "alias.sh");
  ASSERT_TRUE(call(write, {{"path", "alias.sh"}, {"content", "via link"}}));
  EXPECT_TRUE(fs::is_symlink(ws / "alias.sh"));
  EXPECT_EQ(testing::read_text(ws / "script.sh"), "via link");

  // The name is judged at any depth: cfg does not exist here, and the call is refused for the
  // credential name all the same.
  for (std::string p : {"secrets.json", ".env", "cfg/.env.production"}) {
    EXPECT_EQ(call(write, {{"path", p}, {"content", "x"}}).error(),
              std::string(kCredentialText) + p);
  }
  EXPECT_EQ(call(write, {{"path", "out_link/new.txt"}, {"content", "x"}}).error(),
            std::string(kSymlinkEscapeText) + "out_link/new.txt");
  // The error alone would not prove that nothing was written through the link first.
  EXPECT_FALSE(fs::exists(tree.root() / "outside" / "new.txt"));
  testing::write_text(ws / "plain", "f");
  // A file stands where a folder is needed. The error names that file, not the longer path that
  // was asked for.
  EXPECT_EQ(call(write, {{"path", "plain/x.txt"}, {"content", "x"}}).error(),
            "ENOTDIR: not a directory, mkdir '" + (ws / "plain").string() + "'");
}

TEST_F(FileToolsRun, EditFile) {
  auto edit = make_edit_file_tool();
  testing::write_text(ws / "e.txt", "a b a");
  ::chmod((ws / "e.txt").c_str(), 0604);
  EXPECT_EQ(
      call(edit, {{"path", "e.txt"}, {"old_string", "a"}, {"new_string", "c"}}).error(),
      "old_string matches 2 locations. Provide a longer unique string, or set replace_all=true.");
  // An ambiguous edit must leave the file as it was, without even the first match replaced.
  EXPECT_EQ(testing::read_text(ws / "e.txt"), "a b a");
  // replace_all is given as the text "yes" and still counts as true.
  EXPECT_EQ(
      call(edit,
           {{"path", "e.txt"}, {"old_string", "a"}, {"new_string", "c"}, {"replace_all", "yes"}})
          .value(),
      "Replaced 2 occurrence(s) in " + (ws / "e.txt").string());
  EXPECT_EQ(testing::read_text(ws / "e.txt"), "c b c");
  struct stat st {};
  ASSERT_EQ(::stat((ws / "e.txt").c_str(), &st), 0);
  // The edit rewrites the file but keeps its unusual mode 0604.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(call(edit, {{"path", "e.txt"}, {"old_string", "zz"}, {"new_string", "c"}}).error(),
            "old_string not found in file. Read the file and match the exact text, including "
            "whitespace.");
  EXPECT_EQ(call(edit, {{"path", "none.txt"}, {"old_string", "a"}, {"new_string", "b"}}).error(),
            "ENOENT: no such file or directory, realpath '" + (ws / "none.txt").string() + "'");
  // Both strings are missing and are taken as equal, so this check answers first and the file is
  // not changed.
  EXPECT_EQ(call(edit, {{"path", "e.txt"}}).error(), "old_string and new_string are identical.");
}

// The guard looked at a plain file; before the tool used it, the file (or its folder) became a
// link to the outside. Neither the read nor the write may follow it.
TEST_F(FileToolsRun, FileReplacedByLinkBetweenCheckAndUse) {
  testing::write_text(ws / "victim.txt", "inside");
  testing::write_text(ws / "dir" / "f.txt", "inside");
  // Resolving here and using the result later opens the gap on purpose. The tests call the lower
  // functions directly, because going through a tool would resolve the path again and find the
  // link in the first check.
  auto checked = resolve_workspace_path("victim.txt", ws.string(), ws.string(), {});
  auto checked_dir = resolve_workspace_path("dir/f.txt", ws.string(), ws.string(), {});
  ASSERT_TRUE(checked && checked_dir);

  fs::remove(ws / "victim.txt");
  fs::create_symlink(tree.root() / "outside" / "secret.txt", ws / "victim.txt");
  fs::remove_all(ws / "dir");
  fs::create_directory_symlink(tree.root() / "outside", ws / "dir");
  // Gives the swapped folder a file of the same name, so that following the link would succeed and
  // overwrite it.
  testing::write_text(tree.root() / "outside" / "f.txt", "outside");

  const std::string escape = std::string(kSymlinkEscapeText);
  EXPECT_EQ(read_file_window(*checked, ws.string(), "victim.txt", json::object()).error(),
            escape + "victim.txt");
  EXPECT_EQ(replace_file_in_workspace(*checked, "pwned", ws.string(), "victim.txt").error(),
            escape + "victim.txt");
  // Here the last part of the path is a plain file and the link is its parent. Refusing links at
  // the last step alone would miss this.
  EXPECT_EQ(replace_file_in_workspace(*checked_dir, "pwned", ws.string(), "dir/f.txt").error(),
            escape + "dir/f.txt");
  EXPECT_EQ(testing::read_text(tree.root() / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(testing::read_text(tree.root() / "outside" / "f.txt"), "outside");
}

TEST_F(FileToolsRun, ListDir) {
  auto list = make_list_dir_tool();
  fs::create_directories(ws / "empty");
  EXPECT_EQ(call(list, {{"path", "empty"}}).value(), "(empty directory)");

  fs::create_directories(ws / "p" / "src");
  testing::write_text(ws / "p" / "b.txt", "abc");
  testing::write_text(ws / "p" / "A.md", "0123456789");
  fs::create_directory_symlink(ws / "p" / "src", ws / "p" / "zlink");
  // The size of a folder depends on the file system, so it is read here and not written as a
  // number.
  struct stat st {};
  ASSERT_EQ(::stat((ws / "p" / "src").c_str(), &st), 0);
  // With no path the working directory is listed. Folders come first with a slash and no size. The
  // link to a folder is sorted among the files, has no slash and shows the size of its target.
  EXPECT_EQ(
      call(list, json::object(), ws / "p").value(),
      "src/\nA.md (10 bytes)\nb.txt (3 bytes)\nzlink (" + std::to_string(st.st_size) + " bytes)");
  EXPECT_EQ(call(list, {{"path", "p/b.txt"}}).error(),
            "ENOTDIR: not a directory, scandir '" + (ws / "p" / "b.txt").string() + "'");
  EXPECT_EQ(call(list, {{"path", "nope"}}).error(),
            "ENOENT: no such file or directory, realpath '" + (ws / "nope").string() + "'");

  fs::create_directories(ws / "many");
  // Names run from f1000 to f1500. Four digits throughout make name order and number order the
  // same, so the 500 shown end at f1499 and one is left over.
  for (int i = 0; i < 501; ++i)
    testing::write_text(ws / "many" / ("f" + std::to_string(1000 + i)), "");
  const std::string many = call(list, {{"path", "many"}}).value();
  EXPECT_TRUE(many.starts_with("f1000 (0 bytes)\nf1001 (0 bytes)\n"));
  EXPECT_TRUE(many.ends_with("f1499 (0 bytes)\n[1 more entries not shown]"));
}

}  // namespace
}  // namespace orvik::agent::tools
