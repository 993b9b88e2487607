// Whether a shell command runs bytes it fetches from the network as code. The command is read
// the way a POSIX shell splits it (quotes, escapes, command and process substitutions,
// pipelines, lists, groups, redirections), and each simple command is reduced to the program it
// really starts: past variable assignments, wrappers such as env, sudo, xargs or timeout with
// their options, and any folder in front of the name. Three forms run fetched code:
//   - a download piped, directly or through other stages, into an interpreter;
//   - an interpreter (or a command word) whose arguments or redirections hold a substitution
//     that downloads: `bash <(curl …)`, `. <(wget …)`, `eval "$(curl …)"`, `$(curl …)`;
//   - a file that a download wrote, run later in the same command: by an interpreter as its
//     script, or as the program itself (`curl -o i.sh … && sh i.sh`, `wget …/x && ./x`).
// What the reading cannot follow errs towards asking: a false alarm costs one question.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/risk.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

constexpr int kMaxDepth = 16;

// ---------------------------------------------------------------------------------------------
// Names.

constexpr std::array<std::string_view, 14> kDownloaders = {"curl",
                                                           "wget",
                                                           "wget2",
                                                           "fetch",
                                                           "aria2c",
                                                           "http",
                                                           "https",
                                                           "xh",
                                                           "lwp-download",
                                                           "iwr",
                                                           "invoke-webrequest",
                                                           "irm",
                                                           "invoke-restmethod",
                                                           "lwp-request"};

constexpr std::array<std::string_view, 33> kInterpreters = {"sh",     "bash",
                                                            "zsh",    "dash",
                                                            "ksh",    "mksh",
                                                            "csh",    "tcsh",
                                                            "fish",   "ash",
                                                            "yash",   "perl",
                                                            "ruby",   "node",
                                                            "nodejs", "deno",
                                                            "bun",    "php",
                                                            "lua",    "luajit",
                                                            "tclsh",  "wish",
                                                            "pwsh",   "powershell",
                                                            "iex",    "invoke-expression",
                                                            "source", ".",
                                                            "eval",   "osascript",
                                                            "jshell", "rscript",
                                                            "groovy"};

bool is_downloader(std::string_view name) {
  return std::find(kDownloaders.begin(), kDownloaders.end(), name) != kDownloaders.end();
}

bool is_interpreter(std::string_view name) {
  for (std::string_view prefix : {"python", "pypy"}) {
    if (name.starts_with(prefix) &&
        name.find_first_not_of("0123456789.", prefix.size()) == std::string_view::npos) {
      return true;
    }
  }
  return std::find(kInterpreters.begin(), kInterpreters.end(), name) != kInterpreters.end();
}

// Reserved words that may stand before a command.
bool is_keyword(std::string_view name) {
  for (std::string_view k :
       {"if", "then", "else", "elif", "do", "while", "until", "!", "coproc", "builtin"}) {
    if (name == k) return true;
  }
  return false;
}

// A wrapper runs the command that follows its options. `with_value` lists the options that take
// the next word as their value; `positionals` counts the words it takes before the command.
struct Wrapper {
  std::string_view name;
  std::string_view with_value;  // space-separated
  int positionals = 0;
  bool assignments = false;  // NAME=value words may follow the options
};

constexpr Wrapper kWrappers[] = {
    {"sudo", "-u -g -h -p -C -D -r -t -U -T --user --group --host --prompt --chdir", 0, true},
    {"doas", "-u -C", 0, false},
    {"pkexec", "--user", 0, false},
    {"env", "-u -C -S --unset --chdir --split-string", 0, true},
    {"command", "", 0, false},
    {"exec", "-a", 0, false},
    {"nohup", "", 0, false},
    {"time", "-f -o --format --output", 0, false},
    {"nice", "-n --adjustment", 0, false},
    {"ionice", "-c -n -p --class --classdata", 0, false},
    {"stdbuf", "-i -o -e --input --output --error", 0, false},
    {"timeout", "-s -k --signal --kill-after", 1, false},
    {"xargs",
     "-I -i -n -P -d -L -l -s -a -E -e --replace --max-args --max-procs --delimiter "
     "--max-lines --max-chars --arg-file --eof",
     0, false},
    {"setsid", "", 0, false},
    {"unbuffer", "", 0, false},
    {"chroot", "--userspec --groups", 1, false},
    {"busybox", "", 0, false},
    {"watch", "-n -d --interval", 0, false},
    {"flock", "-w -E -c", 1, false},
    {"caffeinate", "", 0, false},
};

const Wrapper* find_wrapper(std::string_view name) {
  for (const Wrapper& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

bool takes_value(const Wrapper& w, std::string_view option) {
  std::string_view list = w.with_value;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (list.substr(0, space) == option) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

using base::ascii_lower;

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name a word starts: its last path component, lower-cased, without ".exe".
std::string program_name(std::string_view word) {
  std::string name = ascii_lower(base_name(word));
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (!(std::isalnum(c) || c == '_') || (i == 0 && std::isdigit(c))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the command.

struct Word {
  std::string text;               // with quotes and escapes removed
  std::vector<std::string> subs;  // bodies of $(…), `…`, <(…) and >(…) inside it
};

struct SimpleCommand {
  std::vector<Word> words;
  std::vector<Word> inputs;   // targets of <, <<< and <>
  std::vector<Word> outputs;  // targets of >, >>, >| and &>
};

enum class Op { None, Pipe, List, Open, Close };

struct Token {
  Op op = Op::None;   // None: a word, or a redirection when `redirect` is set
  char redirect = 0;  // '<' or '>'
  bool heredoc = false;
  Word word;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n' || c == ';') {
        ++i_;
        out.push_back({Op::List});
        continue;
      }
      if (c == '|') {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '|') {
          ++i_;
          out.push_back({Op::List});
        } else {
          if (i_ < s_.size() && s_[i_] == '&') ++i_;
          out.push_back({Op::Pipe});
        }
        continue;
      }
      if (c == '&' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '>')) {
        i_ += i_ + 1 < s_.size() && s_[i_ + 1] == '&' ? 2 : 1;
        out.push_back({Op::List});
        continue;
      }
      if (c == '(' || c == ')') {
        ++i_;
        out.push_back({c == '(' ? Op::Open : Op::Close});
        continue;
      }
      if (auto redirect = read_redirect()) {
        out.push_back(std::move(*redirect));
        continue;
      }
      out.push_back({Op::None, 0, false, read_word()});
    }
    return out;
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' ||
                              (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n'))) {
      i_ += s_[i_] == '\\' ? 2 : 1;
    }
  }

  static bool ends_word(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|' ||
           c == '(' || c == ')' || c == '<' || c == '>';
  }

  // A redirection operator (with an optional descriptor number in front) and its target word.
  std::optional<Token> read_redirect() {
    std::size_t j = i_;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    if (j < s_.size() && s_[j] == '&' && j == i_ && j + 1 < s_.size() && s_[j + 1] == '>') ++j;
    if (j >= s_.size() || (s_[j] != '<' && s_[j] != '>')) return std::nullopt;
    // <( and >( start a process substitution, which is a word.
    if (j == i_ && j + 1 < s_.size() && s_[j + 1] == '(') return std::nullopt;
    Token t;
    t.redirect = s_[j];
    ++j;
    if (t.redirect == '<' && j < s_.size() && s_[j] == '<') {
      ++j;
      if (j < s_.size() && s_[j] == '<') {
        ++j;  // a here-string: its word is the input
      } else {
        t.heredoc = true;
        if (j < s_.size() && s_[j] == '-') ++j;
      }
    } else if (j < s_.size() && (s_[j] == '>' || s_[j] == '|' || s_[j] == '&')) {
      // >>, >|, >& (a descriptor copy when a number follows)
      ++j;
    }
    i_ = j;
    skip_blanks();
    t.word = read_word();
    return t;
  }

  // The body of a substitution that starts at i_ (just past its opening parenthesis), up to the
  // matching closing one; quotes inside are skipped as units.
  std::string read_parenthesized() {
    const std::size_t start = i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        const char q = c;
        ++i_;
        while (i_ < s_.size() && s_[i_] != q) i_ += (s_[i_] == '\\' && q != '\'') ? 2 : 1;
        ++i_;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        return std::string(s_.substr(start, i_++ - start));
      }
      ++i_;
    }
    return std::string(s_.substr(start));
  }

  std::string read_backquoted() {
    std::string body;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      body += s_[i_++];
    }
    ++i_;
    return body;
  }

  // `$…` at i_: a substitution is recorded, a parameter is kept as text.
  void read_dollar(Word& w) {
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      i_ += 2;
      w.subs.push_back(read_parenthesized());
      return;
    }
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
      const std::size_t close = s_.find('}', i_);
      const std::size_t end = close == std::string_view::npos ? s_.size() : close + 1;
      w.text.append(s_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    w.text += s_[i_++];
  }

  Word read_word() {
    Word w;
    if (i_ + 1 < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && s_[i_ + 1] == '(') {
      i_ += 2;
      w.subs.push_back(read_parenthesized());
    }
    while (i_ < s_.size() && !ends_word(s_[i_])) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 < s_.size()) w.text += s_[i_ + 1];
        i_ += 2;
      } else if (c == '\'') {
        const std::size_t close = s_.find('\'', i_ + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        w.text.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else if (c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
          if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
            w.text += s_[i_ + 1];
            i_ += 2;
          } else if (s_[i_] == '$') {
            read_dollar(w);
          } else if (s_[i_] == '`') {
            ++i_;
            w.subs.push_back(read_backquoted());
          } else {
            w.text += s_[i_++];
          }
        }
        ++i_;
      } else if (c == '$') {
        read_dollar(w);
      } else if (c == '`') {
        ++i_;
        w.subs.push_back(read_backquoted());
      } else {
        w.text += c;
        ++i_;
      }
    }
    return w;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The structure: lists of pipelines of stages; a stage is a simple command or a group.

struct Stage;
using Pipeline = std::vector<Stage>;
using List = std::vector<Pipeline>;

struct Stage {
  std::optional<SimpleCommand> command;
  List group;  // when `command` is empty: ( … ) or { … }
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Everything, also past a closing ) or } that opened nothing.
  List all() {
    List out;
    while (at_ < t_.size()) {
      List part = list();
      for (Pipeline& p : part) out.push_back(std::move(p));
      if (at_ < t_.size()) ++at_;
    }
    return out;
  }

 private:
  List list() {
    List out;
    while (at_ < t_.size()) {
      if (t_[at_].op == Op::Close || is_word("}")) break;
      if (t_[at_].op == Op::List || t_[at_].op == Op::Pipe) {
        ++at_;
        continue;
      }
      out.push_back(pipeline());
    }
    return out;
  }

  bool is_word(std::string_view text) const {
    return at_ < t_.size() && t_[at_].op == Op::None && t_[at_].redirect == 0 &&
           t_[at_].word.subs.empty() && t_[at_].word.text == text;
  }

  Pipeline pipeline() {
    Pipeline out;
    for (;;) {
      out.push_back(stage());
      if (at_ < t_.size() && t_[at_].op == Op::Pipe) {
        ++at_;
        continue;
      }
      return out;
    }
  }

  Stage stage() {
    Stage s;
    const bool brace = is_word("{");
    if (brace || (at_ < t_.size() && t_[at_].op == Op::Open)) {
      ++at_;
      s.group = list();
      if (at_ < t_.size()) ++at_;  // the closing ) or }
      // Redirections of the group apply to all of it; they name no program.
      while (at_ < t_.size() && t_[at_].redirect != 0) ++at_;
      return s;
    }
    SimpleCommand& c = s.command.emplace();
    while (at_ < t_.size() && t_[at_].op == Op::None) {
      if (is_word("}")) break;
      Token& t = t_[at_++];
      if (t.redirect == 0) {
        c.words.push_back(std::move(t.word));
      } else if (!t.heredoc) {
        (t.redirect == '<' ? c.inputs : c.outputs).push_back(std::move(t.word));
      }
    }
    return s;
  }

  std::vector<Token> t_;
  std::size_t at_ = 0;
};

List parse(std::string_view text) { return Parser(Lexer(text).tokens()).all(); }

// ---------------------------------------------------------------------------------------------
// What a simple command starts.

struct Program {
  std::string name;                      // "" when nothing runs (a bare assignment, `command -v x`)
  std::size_t word = std::string::npos;  // index of the program's word
};

Program program_of(const SimpleCommand& c) {
  const auto& w = c.words;
  std::size_t i = 0;
  while (i < w.size() && is_assignment(w[i].text)) ++i;
  while (i < w.size()) {
    const std::string name = program_name(w[i].text);
    if (is_keyword(name)) {
      ++i;
      continue;
    }
    const Wrapper* wrapper = find_wrapper(name);
    if (wrapper == nullptr) return {name, i};
    ++i;
    if (name == "command" && i < w.size() && (w[i].text == "-v" || w[i].text == "-V")) {
      return {};
    }
    // sudo -s and sudo -i start a shell that reads its commands from standard input.
    bool shell = false;
    while (i < w.size() && w[i].text.size() > 1 && w[i].text[0] == '-') {
      const std::string& opt = w[i].text;
      if (opt == "--") {
        ++i;
        break;
      }
      if (name == "sudo" && (opt == "-s" || opt == "-i" || opt == "--shell" || opt == "--login")) {
        shell = true;
      }
      ++i;
      if (opt.find('=') == std::string::npos && takes_value(*wrapper, opt)) ++i;
    }
    for (int p = 0; p < wrapper->positionals && i < w.size(); ++p) ++i;
    if (wrapper->assignments) {
      while (i < w.size() && is_assignment(w[i].text)) ++i;
    }
    if (i >= w.size() && shell) return {"sh", w.size() - 1};
  }
  return {};
}

// The first argument that names a script file, for an interpreter: past its options (and the
// values of those that take one). Nothing when the code is given inline (-c, -e).
std::optional<std::size_t> script_argument(const SimpleCommand& c, const Program& p) {
  if (p.word == std::string::npos) return std::nullopt;
  for (std::size_t i = p.word + 1; i < c.words.size(); ++i) {
    const std::string& a = c.words[i].text;
    if (a == "--") return i + 1 < c.words.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a == "-c" || a == "-e" || a == "-E" || a == "-p" || a == "--eval" || a == "--command") {
      return std::nullopt;
    }
    if (a == "-m" || a == "-W" || a == "-X" || a == "-o" || a == "-O" || a == "-r" || a == "-I" ||
        a == "--require") {
      ++i;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The three forms.

struct Scan {
  std::vector<std::string> downloaded;  // base names of files that a download wrote
  bool found = false;
  int depth = 0;
};

bool list_downloads(const List& list, int depth);

bool text_downloads(std::string_view text, int depth) {
  // Too deep to follow: count it as a download, so the command is asked about.
  if (depth > kMaxDepth) return true;
  return list_downloads(parse(text), depth + 1);
}

bool word_downloads(const Word& w, int depth) {
  for (const std::string& sub : w.subs) {
    if (text_downloads(sub, depth)) return true;
  }
  return false;
}

bool command_downloads(const SimpleCommand& c, int depth) {
  if (is_downloader(program_of(c).name)) return true;
  for (const auto* words : {&c.words, &c.inputs, &c.outputs}) {
    for (const Word& w : *words) {
      if (word_downloads(w, depth)) return true;
    }
  }
  return false;
}

bool stage_downloads(const Stage& s, int depth) {
  return s.command ? command_downloads(*s.command, depth) : list_downloads(s.group, depth);
}

bool list_downloads(const List& list, int depth) {
  for (const Pipeline& p : list) {
    for (const Stage& s : p) {
      if (stage_downloads(s, depth)) return true;
    }
  }
  return false;
}

bool stage_interprets(const Stage& s) {
  if (s.command) return is_interpreter(program_of(*s.command).name);
  for (const Pipeline& p : s.group) {
    for (const Stage& inner : p) {
      if (stage_interprets(inner)) return true;
    }
  }
  return false;
}

// The name a download gives a URL it saves under its own name ("index.html" for a folder).
std::optional<std::string> url_file_name(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "index.html";
  const std::string_view name = base_name(rest.substr(slash));
  return name.empty() ? std::string("index.html") : std::string(name);
}

// The files a download writes: its output options, the URL's own name when it saves under
// that, and the targets of its output redirections.
void note_downloaded_files(const SimpleCommand& c, const Program& p, Scan& scan) {
  auto add = [&](std::string_view path) {
    if (!path.empty() && path != "-") scan.downloaded.emplace_back(base_name(path));
  };
  for (const Word& w : c.outputs) add(w.text);
  const std::string& name = p.name;
  bool remote_name = name == "wget" || name == "wget2" || name == "aria2c" || name == "fetch";
  bool named = false;
  std::vector<std::string_view> urls;
  // Short options of curl and wget that take a value; the value of the output option names the
  // file.
  const bool wget = name == "wget" || name == "wget2";
  const std::string_view valued = wget ? "OoaPetTwQUiBlARDIX" : "AbcCdDeEFHKmoPQrTtuUwxXyYz";
  const char output = wget ? 'O' : 'o';
  const bool is_ps =
      name == "iwr" || name == "invoke-webrequest" || name == "irm" || name == "invoke-restmethod";
  for (std::size_t i = p.word + 1; i < c.words.size(); ++i) {
    const std::string& a = c.words[i].text;
    const std::string next = i + 1 < c.words.size() ? c.words[i + 1].text : std::string();
    if (is_ps) {
      if (ascii_lower(a) == "-outfile") add(next);
      continue;
    }
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      const std::string key = a.substr(0, eq);
      const std::string value = eq == std::string::npos ? next : a.substr(eq + 1);
      if (key == "--output" || key == "--output-document" || key == "--out") {
        add(value);
        named = true;
        if (eq == std::string::npos) ++i;
      } else if (key == "--remote-name" || key == "--remote-name-all") {
        remote_name = true;
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char o = a[k];
        if (name == "curl" && o == 'O') remote_name = true;
        if (valued.find(o) == std::string_view::npos) continue;
        const std::string value = k + 1 < a.size() ? a.substr(k + 1) : next;
        if (o == output) {
          add(value);
          named = true;
        }
        if (k + 1 == a.size()) ++i;
        break;
      }
      continue;
    }
    if (a.find("://") != std::string::npos) urls.push_back(a);
  }
  if (remote_name && !named) {
    for (std::string_view url : urls) {
      if (auto file = url_file_name(url)) scan.downloaded.push_back(std::move(*file));
    }
  }
}

bool names_downloaded(const Scan& scan, std::string_view word) {
  const std::string_view name = base_name(word);
  return std::find(scan.downloaded.begin(), scan.downloaded.end(), name) != scan.downloaded.end();
}

// Whether this command runs a file that an earlier download of the command wrote.
bool runs_downloaded_file(const SimpleCommand& c, const Program& p, const Scan& scan) {
  if (scan.downloaded.empty() || p.word == std::string::npos) return false;
  const std::string& program = c.words[p.word].text;
  if (program.find('/') != std::string::npos && names_downloaded(scan, program)) return true;
  if (!is_interpreter(p.name)) return false;
  for (const Word& w : c.inputs) {
    if (names_downloaded(scan, w.text)) return true;
  }
  const auto script = script_argument(c, p);
  return script && names_downloaded(scan, c.words[*script].text);
}

void scan_list(const List& list, Scan& scan);

bool is_shell(std::string_view name) {
  for (std::string_view sh :
       {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash", "csh", "tcsh", "fish"}) {
    if (name == sh) return true;
  }
  return false;
}

// The command text that a shell runs from its -c option (also in a cluster such as -lc), or the
// arguments of eval.
std::optional<std::string> inline_code(const SimpleCommand& c, const Program& p) {
  if (p.word == std::string::npos) return std::nullopt;
  if (p.name == "eval") {
    std::string code;
    for (std::size_t i = p.word + 1; i < c.words.size(); ++i) code += c.words[i].text + " ";
    return code;
  }
  if (!is_shell(p.name)) return std::nullopt;
  for (std::size_t i = p.word + 1; i + 1 < c.words.size(); ++i) {
    const std::string& a = c.words[i].text;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') break;
    if (a.back() == 'c') return c.words[i + 1].text;
  }
  return std::nullopt;
}

void scan_command(const SimpleCommand& c, Scan& scan) {
  const Program p = program_of(c);
  if (runs_downloaded_file(c, p, scan)) scan.found = true;
  // An interpreter fed a download through a substitution, or a download's output run as the
  // command itself.
  const bool interprets = is_interpreter(p.name);
  for (std::size_t i = 0; i < c.words.size() && !scan.found; ++i) {
    const bool program_word = i == p.word;
    const bool argument = p.word != std::string::npos && i > p.word;
    if ((program_word || (interprets && argument)) && word_downloads(c.words[i], scan.depth)) {
      scan.found = true;
    }
  }
  // Code handed over as text: a shell's -c argument, eval's arguments.
  if (const auto code = inline_code(c, p); code && !scan.found && scan.depth < kMaxDepth) {
    Scan inner;
    inner.depth = scan.depth + 1;
    inner.downloaded = scan.downloaded;
    scan_list(parse(*code), inner);
    scan.found = inner.found;
  }
  if (interprets) {
    for (const Word& w : c.inputs) {
      if (word_downloads(w, scan.depth)) scan.found = true;
    }
  }
  if (is_downloader(p.name)) note_downloaded_files(c, p, scan);
  // Substitutions are commands of their own, with their own pipelines.
  for (const auto* words : {&c.words, &c.inputs, &c.outputs}) {
    for (const Word& w : *words) {
      for (const std::string& sub : w.subs) {
        if (scan.found || scan.depth >= kMaxDepth) break;
        Scan inner;
        inner.depth = scan.depth + 1;
        inner.downloaded = scan.downloaded;
        scan_list(parse(sub), inner);
        scan.found = scan.found || inner.found;
      }
    }
  }
}

void scan_list(const List& list, Scan& scan) {
  for (const Pipeline& pipeline : list) {
    bool fed_by_download = false;
    for (std::size_t i = 0; i < pipeline.size() && !scan.found; ++i) {
      const Stage& s = pipeline[i];
      if (i > 0 && fed_by_download && stage_interprets(s)) scan.found = true;
      if (stage_downloads(s, scan.depth)) fed_by_download = true;
      if (s.command) {
        scan_command(*s.command, scan);
        // `curl … | tee i.sh`: the files tee writes hold the download too.
        if (const Program tee = program_of(*s.command); fed_by_download && tee.name == "tee") {
          for (std::size_t w = tee.word + 1; w < s.command->words.size(); ++w) {
            const std::string& a = s.command->words[w].text;
            if (!a.starts_with("-")) scan.downloaded.emplace_back(base_name(a));
          }
        }
      } else {
        scan_list(s.group, scan);
      }
    }
    if (scan.found) return;
  }
}

}  // namespace

bool runs_downloaded_code(std::string_view command) {
  Scan scan;
  scan_list(parse(command), scan);
  return scan.found;
}

}  // namespace orvik::agent::engine
