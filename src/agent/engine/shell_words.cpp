// The shell-word reading of a command (see shell_words.hpp). Three steps: the lexer splits the
// text as a POSIX shell (with bash's extensions) does: quotes, escapes, $'…', parameter,
// command, arithmetic and process substitutions, here-documents, operators and redirections;
// the parser builds lists of pipelines of simple and compound commands; the reader walks that
// tree in order, expands each word with the variables the command fixes for certain, finds the
// program each command starts, reads code handed over as text as commands of its own, renders
// the words the checks match, and notes what it cannot follow.
#include "agent/engine/shell_words.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"

namespace orvik::agent::engine {

namespace shell {
namespace {

// Code inside code inside code: past this the reading gives up (and the command is asked).
constexpr int kMaxDepth = 16;
// Nested groups within one text.
constexpr int kMaxGroupDepth = 64;
// Words one brace expansion may make, alternatives shown for one file-name pattern, and the
// longest value a followed variable may take.
constexpr std::size_t kMaxBraceWords = 1024;
// Bounds the words made so far times the atoms of the latest, partly expanded word, so that a long
// word with a few braces cannot grow without limit. 1024 words of 1024 atoms give 1048576, exactly
// the limit, and still pass.
constexpr std::size_t kMaxBraceAtoms = 1 << 20;
constexpr std::size_t kMaxGlobRenderings = 16;
// note_assignments drops a variable whose value is longer than this, and a later use of it then
// counts as unknown.
constexpr std::size_t kMaxValueBytes = 64 * 1024;
// A longer rendering is left out of the word that holds the substitution. The substitution's own
// lines stay in words_ all the same, so nothing is lost to the checks.
constexpr std::size_t kMaxShownSubstitution = 4096;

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

// Compared as whole names with what program_name returns, so entries have to be lower-case and
// without a path.
constexpr std::array<std::string_view, 11> kShells = {"sh",  "bash", "zsh",  "dash", "ksh", "mksh",
                                                      "csh", "tcsh", "fish", "ash",  "yash"};

// The other interpreters: how each is given code inline, and which options take a value.
struct Interpreter {
  // Matched against the result of interpreter_family, which is why one python entry also serves
  // python3.11 and pypy3.
  std::string_view name;
  std::string_view inline_options;  // space-separated; a word equal to one gives code inline
  std::string_view cluster_inline;  // letters that give code inline inside a cluster (-ne)
  std::string_view with_value;      // space-separated options that take the next word
};

// The entries from pwsh to the end have empty lists because analyse_interpreter handles them by
// name before it reaches the general option loop. They must still be listed: is_interpreter and
// the dispatch in analyse both depend on finding them here.
constexpr Interpreter kInterpreters[] = {
    {"python", "-c", "c", "-m -W -X -Q"},
    {"node", "-e -p -pe --eval --print", "", "-r --require --import --loader --input-type"},
    {"nodejs", "-e -p -pe --eval --print", "", "-r --require --import --loader"},
    {"bun", "-e -p --eval --print", "", "--cwd --preload -r"},
    {"deno", "eval", "", ""},
    {"perl", "", "eEmM", "-I -x"},
    {"ruby", "", "e", "-r -I -C"},
    {"php", "-r -R -B -E -a", "", "-f -d -c -z"},
    {"lua", "-e", "", "-l"},
    {"luajit", "-e", "", "-l -j -O"},
    {"rscript", "-e --expr", "", ""},
    {"r", "-e", "", ""},
    {"osascript", "-e", "", "-l"},
    {"groovy", "-e", "", ""},
    {"expect", "-c", "", "-f"},
    {"tclsh", "", "", ""},
    {"wish", "", "", ""},
    {"jshell", "", "", ""},
    {"pwsh", "", "", ""},
    {"powershell", "", "", ""},
    {"iex", "", "", ""},
    {"invoke-expression", "", "", ""},
    {"source", "", "", ""},
    {".", "", "", ""},
    {"eval", "", "", ""},
};

// Compares whole entries, so -m does not match --max-args. An empty list matches nothing. When no
// space is left, find gives npos and substr takes the rest, so the last entry is compared as well
// before the loop ends.
bool in_list(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// python3, python3.11, pypy3 all read as "python".
std::string_view interpreter_family(std::string_view name) {
  // Only digits and dots may follow the prefix: python3.11 becomes python, while python-config
  // keeps its own name. For the bare name the search starts at the end of the string and finds
  // nothing, so it matches too.
  for (std::string_view prefix : {"python", "pypy"}) {
    if (name.starts_with(prefix) &&
        name.find_first_not_of("0123456789.", prefix.size()) == std::string_view::npos) {
      return "python";
    }
  }
  return name;
}

// Returns a pointer into the constant table, or null for a name that is no interpreter. Shells are
// not in the table; is_interpreter asks is_shell for those.
const Interpreter* find_interpreter(std::string_view name) {
  const std::string_view family = interpreter_family(name);
  for (const Interpreter& i : kInterpreters) {
    if (i.name == family) return &i;
  }
  return nullptr;
}

// Awk and sed are kept out of kInterpreters because their first plain argument is a program text
// rather than a script file. analyse_awk and analyse_sed scan that text instead.
bool is_awk(std::string_view name) {
  return name == "awk" || name == "gawk" || name == "mawk" || name == "nawk";
}
bool is_sed(std::string_view name) { return name == "sed" || name == "gsed"; }

// A wrapper runs the command that follows its options. `with_value` lists the options that take
// the next word as their value; `positionals` counts the words it takes before the command.
struct Wrapper {
  // analyse looks a name up here again after every wrapper it passes, so wrappers may be stacked
  // in any order.
  std::string_view name;
  std::string_view with_value;
  int positionals = 0;
  bool assignments = false;  // NAME=value words may follow the options
};

// An option that takes a value must be in with_value, or its value is taken for the command:
// without -u in the first entry, "sudo -u www rm x" would read www as the program. Where a list is
// split over several literals, each piece needs its trailing space, since in_list separates
// entries by single spaces.
constexpr Wrapper kWrappers[] = {
    {"sudo", "-u -g -h -p -C -D -r -t -U -T --user --group --host --prompt --chdir", 0, true},
    {"doas", "-u -C", 0, false},
    {"pkexec", "--user", 0, false},
    {"env", "-u -C --unset --chdir", 0, true},
    {"command", "", 0, false},
    {"builtin", "", 0, false},
    {"exec", "-a", 0, false},
    {"nohup", "", 0, false},
    {"time", "-f -o --format --output", 0, false},
    {"nice", "-n --adjustment", 0, false},
    {"ionice", "-c -n -p --class --classdata", 0, false},
    {"stdbuf", "-i -o -e --input --output --error", 0, false},
    {"timeout", "-s -k --signal --kill-after", 1, false},
    {"xargs",
     "-I -n -P -d -L -s -a -E --replace --max-args --max-procs --delimiter --max-lines "
     "--max-chars --arg-file --eof",
     0, false},
    {"setsid", "", 0, false},
    {"unbuffer", "", 0, false},
    {"chroot", "--userspec --groups", 1, false},
    {"busybox", "", 0, false},
    {"flock", "-w -E --timeout --conflict-exit-code", 1, false},
    {"caffeinate", "", 0, false},
    {"coproc", "", 0, false},
};

const Wrapper* find_wrapper(std::string_view name) {
  for (const Wrapper& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// An empty string is no identifier. The casts to unsigned char are needed because the character
// tests are undefined for negative values, which bytes of UTF-8 text have where char is signed.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The name a word starts: its last path component, lower-cased, without ".exe".
std::string program_name(std::string_view word) {
  // base_name cuts at both kinds of slash, so "C:\Tools\Bash.EXE" gives bash. The length test
  // keeps a word that is nothing but ".exe" from becoming empty.
  std::string name = base::ascii_lower(base_name(word));
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Paths through which a program reads its own standard input as a file.
bool names_standard_input(std::string_view path) {
  // run_file gives up on these paths, since such a script is whatever arrives on the input and not
  // a file the reading could look up.
  return path == "-" || path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// ---------------------------------------------------------------------------------------------
// Words as the lexer sees them: characters with their quoting, and expansions.

struct Atom {
  // Mark holds no text. It records that quotes stood at this place, which lets an empty pair of
  // quotes still make a word, and keeps a name with quotes inside it from being taken for a
  // reserved word.
  enum class Kind : std::uint8_t { Char, Mark, Param, Command, Process };
  Kind kind = Kind::Char;
  // Char: written inside quotes or escaped (no pattern, brace or field splitting). An
  // expansion: inside double quotes (no field splitting, no pattern).
  bool quoted = false;
  // Set for Char alone; the other kinds leave it at zero.
  char c = 0;
  std::string name;  // Param: a plain $name or ${name}; empty for ${…} with operators and $1, $@
  std::string body;  // Command, Process: the command text; Param: the text inside ${…}
  std::vector<std::string> nested;  // Param: command substitutions inside ${…}
};

// One shell word before expansion. Quoting is kept per atom because brace expansion, field
// splitting and pattern matching each have to know which characters were written bare.
struct RawWord {
  std::vector<Atom> atoms;

  // The text when the word is all unquoted characters (a reserved word, an operator word).
  std::optional<std::string> plain() const {
    // Any quote, escape or expansion gives nothing, which is how a quoted "if" stays an ordinary
    // argument. A word without atoms gives an empty string, not nothing.
    std::string out;
    for (const Atom& a : atoms) {
      if (a.kind != Atom::Kind::Char || a.quoted) return std::nullopt;
      out += a.c;
    }
    return out;
  }
  // NAME=… (or NAME+=…) with an unquoted identifier before the "=": the length of NAME, else 0.
  std::size_t assignment_name_length() const {
    // For PATH+=x the result is 4, for A=x it is 1. A word that starts with a digit or with "=",
    // one without any "=", and one with a quoted or expanded part in the name all give 0 and are
    // read as plain words.
    std::size_t i = 0;
    for (; i < atoms.size(); ++i) {
      const Atom& a = atoms[i];
      if (a.kind != Atom::Kind::Char || a.quoted) return 0;
      if (a.c == '=') break;
      if (a.c == '+' && i + 1 < atoms.size() && atoms[i + 1].kind == Atom::Kind::Char &&
          !atoms[i + 1].quoted && atoms[i + 1].c == '=') {
        break;
      }
      const auto u = static_cast<unsigned char>(a.c);
      if (!(std::isalnum(u) || a.c == '_') || (i == 0 && std::isdigit(u))) return 0;
    }
    if (i == atoms.size() || i == 0) return 0;
    return i;
  }
  // Where the value of an assignment starts (past "=" or "+=").
  std::size_t assignment_value_start() const {
    // Call this only when assignment_name_length() is above 0, because atoms[n] is read without a
    // check. For PATH+=x, n is 4 and atoms[4] is "+", so the value starts at 6; for A=x it starts
    // at 2.
    const std::size_t n = assignment_name_length();
    return atoms[n].c == '+' ? n + 2 : n + 1;
  }
  bool appends() const {
    // note_assignments refuses to follow a += assignment, as the result depends on the value the
    // variable had before.
    const std::size_t n = assignment_name_length();
    return n > 0 && atoms[n].c == '+';
  }
};

struct RawRedirect {
  RedirectKind kind = RedirectKind::Input;
  // read_redirect replaces this with the number written before the operator, or else with 0 for an
  // operator that starts with "<" and 1 for one that starts with ">".
  int fd = -1;
  // For a here-document this first holds the delimiter word. read_pending_heredocs puts the body
  // in its place once the line has ended.
  RawWord target;
  // Set when the delimiter of a here-document was written with any quoting, which makes the body
  // literal text without expansions.
  bool quoted = false;
};

// Newline is kept apart from Semi because the parser may skip line ends after && and | but not
// semicolons. CaseEnd and RParen close any list, whatever words the caller was waiting for.
enum class Tok : std::uint8_t {
  Word,
  Semi,
  Amp,
  AndIf,
  OrIf,
  Pipe,
  Newline,
  LParen,
  RParen,
  CaseEnd,
  Redirect,
};

// kind says which member counts: word for Word, redirect for Redirect, neither for the operators.
struct Token {
  Tok kind = Tok::Word;
  RawWord word;
  RawRedirect redirect;
};

// Holds only a view, so the text must outlive the lexer. tokens() moves i_ to the end and is meant
// to be called once; broken() has its final value only after that.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Each turn skips blanks and then tests operators before words. The order matters: a redirection
  // may begin with a digit that would otherwise start a word, and "&" directly before ">" belongs
  // to a redirection and not to a background command.
  std::vector<Token> tokens() {
    std::vector<Token> out;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      // A "#" opens a comment only where a token would begin; within a word read_word takes it, so
      // a#b stays one word. The line end itself is left unread, so that the next turn emits it and
      // collects any here-documents that are waiting.
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n') {
        ++i_;
        out.push_back({Tok::Newline});
        // The bodies begin right after this line end. They have to be taken out here, before the
        // next token is read, or their lines would be lexed as commands.
        read_pending_heredocs(out);
        continue;
      }
      if (c == ';') {
        ++i_;
        // The three endings ;; and ;& and ;;& become one token. Whether a clause falls through to
        // the next makes no difference, since each clause is read anyway.
        if (i_ < s_.size() && (s_[i_] == ';' || s_[i_] == '&')) {
          ++i_;
          if (i_ < s_.size() && s_[i_] == '&') ++i_;
          out.push_back({Tok::CaseEnd});
        } else {
          out.push_back({Tok::Semi});
        }
        continue;
      }
      if (c == '|') {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '|') {
          ++i_;
          out.push_back({Tok::OrIf});
        } else {
          // "|&" also sends the error output into the pipe. For what the next command reads it is
          // still a pipe.
          if (i_ < s_.size() && s_[i_] == '&') ++i_;
          out.push_back({Tok::Pipe});
        }
        continue;
      }
      // "&>" is left for read_redirect further down.
      if (c == '&' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '>')) {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '&') {
          ++i_;
          out.push_back({Tok::AndIf});
        } else {
          out.push_back({Tok::Amp});
        }
        continue;
      }
      if (c == '(' || c == ')') {
        // Two parentheses in a row give two tokens, so ((...)) reaches the parser as a group
        // inside a group.
        ++i_;
        out.push_back({c == '(' ? Tok::LParen : Tok::RParen});
        continue;
      }
      // On failure read_redirect leaves i_ where it was, so a word that only starts with digits is
      // read in full by read_word.
      if (read_redirect(out)) continue;
      Token t;
      // Every character that ends a word was dealt with above, except the start of a process
      // substitution, which read_word takes. It therefore moves on by at least one character, and
      // the loop comes to an end.
      t.word = read_word();
      out.push_back(std::move(t));
    }
    // For a text that stops without a final line end: the here-documents still waiting get an
    // empty body instead of keeping their delimiter as content.
    read_pending_heredocs(out);
    return out;
  }

  bool broken() const { return broken_; }

  // The body of an unquoted here-document (or any text read as if inside double quotes, where a
  // double quote is an ordinary character).
  static RawWord expand_as_heredoc(std::string_view body, bool& broken) {
    // Runs a second lexer over the body alone. The result is OR-ed into the caller's flag, so an
    // earlier failure is not cleared by a body that reads well.
    Lexer lx(body);
    RawWord w;
    while (lx.i_ < lx.s_.size()) lx.read_double_quoted_char(w, true);
    broken = broken || lx.broken_;
    return w;
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size()) {
      // A backslash before a line end joins the two lines, so it counts as a blank here.
      if (s_[i_] == ' ' || s_[i_] == '\t') {
        ++i_;
      } else if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else {
        break;
      }
    }
  }

  static bool ends_word(char c) {
    // Braces and "!" are not among these characters: the shell treats them as words, and the
    // parser recognises them with at_word.
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
           c == ')' || c == '<' || c == '>';
  }

  static void push_char(RawWord& w, char c, bool quoted) {
    Atom a;
    a.c = c;
    a.quoted = quoted;
    w.atoms.push_back(std::move(a));
  }
  static void push_mark(RawWord& w) {
    // Pushed after each quoted part. Without it "" would leave no atom at all, and expand would
    // drop an argument that the program does receive.
    Atom a;
    a.kind = Atom::Kind::Mark;
    a.quoted = true;
    w.atoms.push_back(std::move(a));
  }

  // A redirection operator (with an optional descriptor number in front) and its target word.
  bool read_redirect(std::vector<Token>& out) {
    std::size_t j = i_;
    int fd = -1;
    if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
      fd = 0;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
        // The cap keeps a long run of digits from overflowing int: 1048576 * 10 + 9 still fits.
        fd = std::min(fd * 10 + (s_[j] - '0'), 1 << 20);
        ++j;
      }
    }
    bool both = false;
    // Only without a number in front. Nothing has been committed yet: j moves on while i_ stays
    // until the operator is known.
    if (fd < 0 && j + 1 < s_.size() && s_[j] == '&' && s_[j + 1] == '>') {
      both = true;
      ++j;
    }
    if (j >= s_.size() || (s_[j] != '<' && s_[j] != '>')) return false;
    // <( and >( start a process substitution, which is a word.
    if (fd < 0 && !both && j + 1 < s_.size() && s_[j + 1] == '(') return false;
    Token t;
    t.kind = Tok::Redirect;
    RawRedirect& r = t.redirect;
    // Must be decided before j moves past the operator character. For "2>log" it is 2, for ">log"
    // 1, for "<log" 0.
    r.fd = fd >= 0 ? fd : s_[j] == '<' ? 0 : 1;
    bool heredoc = false;
    bool strip_tabs = false;
    if (s_[j] == '<') {
      ++j;
      r.kind = RedirectKind::Input;
      // Three "<" make a here-string, two a here-document, and a "-" after two asks for leading
      // tabs to be dropped. The third "<" is tested first, before the "-" form is considered.
      if (j < s_.size() && s_[j] == '<') {
        ++j;
        if (j < s_.size() && s_[j] == '<') {
          ++j;
          r.kind = RedirectKind::HereString;
        } else {
          heredoc = true;
          r.kind = RedirectKind::HereDoc;
          if (j < s_.size() && s_[j] == '-') {
            strip_tabs = true;
            ++j;
          }
        }
      } else if (j < s_.size() && s_[j] == '&') {
        ++j;
        r.kind = RedirectKind::Duplicate;
      } else if (j < s_.size() && s_[j] == '>') {
        ++j;  // <> opens for reading and writing
      }
    } else {
      ++j;
      r.kind = RedirectKind::Output;
      // ">>" and ">|" are recorded as plain output. What matters to the reading is which file is
      // written, and note_written joins the contents of repeated writes.
      if (j < s_.size() && (s_[j] == '>' || s_[j] == '|')) {
        ++j;
      } else if (j < s_.size() && s_[j] == '&' && !both) {
        ++j;
        // >&2 copies a descriptor; >&file sends both outputs to the file.
        std::size_t k = j;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        // ">&2" becomes Duplicate, while ">&log" stays Output and so counts as writing the file
        // log. With "&>" this branch is not taken, as both outputs are named already.
        if (k < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[k])) || s_[k] == '-')) {
          r.kind = RedirectKind::Duplicate;
        }
      }
    }
    i_ = j;
    skip_blanks();
    const std::size_t word_start = i_;
    r.target = read_word();
    if (heredoc) {
      std::string delimiter;
      // Marks are left out, so a delimiter in quotes compares equal to the bare line that ends the
      // body.
      for (const Atom& a : r.target.atoms) {
        if (a.kind == Atom::Kind::Char) delimiter += a.c;
      }
      // Looks at the source text because a single quoted character anywhere in the delimiter makes
      // the whole body literal, as in the shell.
      const std::string_view source = s_.substr(word_start, i_ - word_start);
      r.quoted = source.find_first_of("'\"\\") != std::string_view::npos;
      out.push_back(std::move(t));
      // Stores the token's index rather than its address, since out keeps growing and may move its
      // elements before the body is read.
      pending_.push_back({out.size() - 1, std::move(delimiter), strip_tabs});
      return true;
    }
    out.push_back(std::move(t));
    return true;
  }

  struct PendingHeredoc {
    std::size_t token;
    std::string delimiter;
    bool strip_tabs;
  };

  // The bodies of the here-documents started on the line that just ended, in order.
  void read_pending_heredocs(std::vector<Token>& out) {
    // Several here-documents may start on one line; their bodies follow one another in the same
    // order. A body whose delimiter never comes takes the rest of the text.
    for (PendingHeredoc& p : pending_) {
      std::string body;
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = std::min(end + 1, s_.size());
        // For a line of nothing but tabs find_first_not_of gives npos, and the min turns that into
        // the full length. The tabs go before the comparison, so an indented delimiter ends a
        // "<<-" body.
        if (p.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == p.delimiter) break;
        body.append(line);
        body += '\n';
      }
      RawRedirect& r = out[p.token].redirect;
      if (r.quoted) {
        RawWord w;
        // Literal body: pushing each character as quoted keeps "$" and backquotes from being read
        // as expansions.
        for (char c : body) push_char(w, c, true);
        r.target = std::move(w);
      } else {
        r.target = expand_as_heredoc(body, broken_);
      }
      // Makes an empty body expand to one empty word instead of to no word.
      push_mark(r.target);
    }
    pending_.clear();
  }

  // The body of a $(…) or ${…} that starts at i_ (just past its opening character), up to the
  // matching closing one; quotes inside are skipped as units, and in ${…} also the
  // substitutions, whose parentheses do not count.
  std::string read_balanced(char open, char close) {
    // depth starts at 1 because the caller has already passed the opening character. In the body
    // "f (a) b)" depth goes 1, 2, 1, 0 and the text returned is "f (a) b", with i_ just past the
    // last parenthesis. If the closer never comes, the rest of the text is returned and the
    // reading is marked broken.
    const std::size_t start = i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        // May step past the end after a trailing backslash. The loop condition catches that, and
        // i_ is set back to the end below.
        i_ += 2;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        // A backslash protects the next character inside double quotes and backquotes but is an
        // ordinary character inside single quotes, hence the step of 2 or 1.
        const char q = c;
        ++i_;
        while (i_ < s_.size() && s_[i_] != q) i_ += (s_[i_] == '\\' && q != '\'') ? 2 : 1;
        ++i_;
        continue;
      }
      if (close == '}' && c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        // Moves past the whole substitution, so that a brace inside it cannot close the ${...}
        // around it.
        i_ += 2;
        (void)read_parenthesized();
        continue;
      }
      if (c == open) ++depth;
      if (c == close && --depth == 0) return std::string(s_.substr(start, i_++ - start));
      ++i_;
    }
    broken_ = true;
    i_ = s_.size();
    return std::string(s_.substr(start));
  }
  std::string read_parenthesized() { return read_balanced('(', ')'); }
  std::string read_braced() { return read_balanced('{', '}'); }

  // `…`: backslash keeps its meaning only before $, ` and \ (and " inside double quotes).
  std::string read_backquoted(bool in_double_quotes) {
    std::string body;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        const char n = s_[i_ + 1];
        if (n == '$' || n == '`' || n == '\\' || (in_double_quotes && n == '"')) {
          body += n;
          i_ += 2;
          continue;
        }
      }
      body += s_[i_++];
    }
    // An unclosed backquote still returns what was collected. The step below may then leave i_ one
    // past the end, which is why readers of the text compare with "<" and not with "!=".
    if (i_ >= s_.size()) broken_ = true;
    ++i_;
    return body;
  }

  // The command substitutions inside a ${…} body, which run whatever the operator does.
  static std::vector<std::string> nested_commands(std::string_view body, bool& broken) {
    // For ${A:-${B:-$(id)}} the inner ${...} becomes a Param atom that already holds id in nested.
    // Both loops together therefore lift the commands of every level into one list.
    RawWord w = expand_as_heredoc(body, broken);
    std::vector<std::string> out;
    for (Atom& a : w.atoms) {
      if (a.kind == Atom::Kind::Command) out.push_back(std::move(a.body));
      for (std::string& n : a.nested) out.push_back(std::move(n));
    }
    return out;
  }

  static int hex(char c) { return base::hex_digit_value(c); }

  // $'…': the escapes of ANSI C, each character quoted.
  void read_ansi_c(RawWord& w) {
    // Skips the dollar sign and the opening quote.
    i_ += 2;
    while (i_ < s_.size() && s_[i_] != '\'') {
      char c = s_[i_++];
      if (c != '\\' || i_ >= s_.size()) {
        push_char(w, c, true);
        continue;
      }
      const char e = s_[i_++];
      std::uint32_t value = 0;
      switch (e) {
        case 'a':
          value = 7;
          break;
        case 'b':
          value = 8;
          break;
        case 'e':
        case 'E':
          value = 27;
          break;
        case 'f':
          value = 12;
          break;
        case 'n':
          value = 10;
          break;
        case 'r':
          value = 13;
          break;
        case 't':
          value = 9;
          break;
        case 'v':
          value = 11;
          break;
        case 'c':
          // Control characters keep the low five bits: "A" is 65, and 65 & 31 is 1.
          if (i_ < s_.size()) value = static_cast<unsigned char>(s_[i_++]) & 0x1f;
          break;
        case 'x':
        case 'u':
        case 'U': {
          // Eight hexadecimal digits fill 32 bits exactly, so value cannot overflow before it is
          // clamped below.
          const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          int n = 0;
          while (n < most && i_ < s_.size() && hex(s_[i_]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex(s_[i_++]));
            ++n;
          }
          if (n == 0) {
            // Without a digit the escape stands for itself: both the backslash and the letter stay
            // in the word.
            push_char(w, '\\', true);
            push_char(w, e, true);
            continue;
          }
          if (e != 'x') {
            std::string utf8;
            base::append_utf8(utf8, std::min<std::uint32_t>(value, 0x10FFFF));
            for (char u : utf8) push_char(w, u, true);
            continue;
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits: \101 is 64 + 1 = 65, the letter A. A larger value such as
            // \777 is 511 and is cut to its low byte, 255, when it is pushed.
            value = static_cast<std::uint32_t>(e - '0');
            for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) {
              value = value * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
            }
          } else {
            value = static_cast<unsigned char>(e);  // \\ \' \" \? and anything else
          }
      }
      // The shell cuts the string at a NUL; nothing after it takes part.
      if ((value & 0xff) == 0) {
        while (i_ < s_.size() && s_[i_] != '\'') i_ += s_[i_] == '\\' ? 2 : 1;
        break;
      }
      push_char(w, static_cast<char>(value & 0xff), true);
    }
    if (i_ >= s_.size()) broken_ = true;
    ++i_;
    push_mark(w);
  }

  // `$…` at i_: a substitution, a parameter, or a plain dollar sign.
  void read_dollar(RawWord& w, bool quoted) {
    // At the end of the text n is a zero character, which matches none of the forms below, so a
    // final "$" is kept as an ordinary character.
    const char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    // Both quote forms exist only outside double quotes. Inside them the "$" is plain and the
    // quote keeps its usual role.
    if (!quoted && n == '\'') {
      read_ansi_c(w);
      return;
    }
    if (!quoted && n == '"') {
      ++i_;  // $"…" is a translated string: read as a double-quoted one
      read_double_quoted(w);
      return;
    }
    Atom a;
    a.quoted = quoted;
    if (n == '(') {
      i_ += 2;
      a.kind = Atom::Kind::Command;
      a.body = read_parenthesized();
      w.atoms.push_back(std::move(a));
      return;
    }
    if (n == '[') {  // $[…], the old arithmetic form
      i_ += 2;
      const std::size_t close = s_.find(']', i_);
      const std::size_t end = close == std::string_view::npos ? s_.size() : close;
      a.kind = Atom::Kind::Command;
      // The added parentheses give $[1+2] the same body, (1+2), that $((1+2)) gets above, so the
      // parser reads both as a group and finds any substitution within.
      a.body = "(" + std::string(s_.substr(i_, end - i_)) + ")";
      i_ = std::min(end + 1, s_.size());
      w.atoms.push_back(std::move(a));
      return;
    }
    a.kind = Atom::Kind::Param;
    if (n == '{') {
      i_ += 2;
      a.body = read_braced();
      // Only a bare name can be looked up later. Any operator leaves name empty, and the commands
      // hidden in the body are collected instead, so that ${X:-$(id)} still has id read.
      if (is_identifier(a.body)) {
        a.name = a.body;
      } else {
        a.nested = nested_commands(a.body, broken_);
      }
      w.atoms.push_back(std::move(a));
      return;
    }
    if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
      std::size_t j = i_ + 1;
      // Takes the longest name, as the shell does: $dir_x is the variable dir_x and not dir
      // followed by _x.
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) {
        ++j;
      }
      a.name = std::string(s_.substr(i_ + 1, j - i_ - 1));
      a.body = a.name;
      i_ = j;
      w.atoms.push_back(std::move(a));
      return;
    }
    // Takes a single digit, so $10 is $1 followed by the character 0. name stays empty because the
    // reading never knows the value of these parameters.
    if (std::isdigit(static_cast<unsigned char>(n)) ||
        std::string_view("@*#?$!-").find(n) != std::string_view::npos) {
      a.body = std::string(1, n);
      i_ += 2;
      w.atoms.push_back(std::move(a));
      return;
    }
    push_char(w, '$', quoted);
    ++i_;
  }

  // One character (or escape, or expansion) inside double quotes; `heredoc`: a double quote is
  // an ordinary character there.
  void read_double_quoted_char(RawWord& w, bool heredoc) {
    const char c = s_[i_];
    if (c == '\\' && i_ + 1 < s_.size()) {
      const char n = s_[i_ + 1];
      // An escaped line end vanishes from the text altogether, leaving no atom.
      if (n == '\n') {
        i_ += 2;
        return;
      }
      if (n == '$' || n == '`' || n == '\\' || (!heredoc && n == '"')) {
        push_char(w, n, true);
        i_ += 2;
        return;
      }
      // Before any other character the backslash is kept, and that character is read on the next
      // turn: "\d" gives two characters.
      push_char(w, '\\', true);
      ++i_;
      return;
    }
    if (c == '$') {
      read_dollar(w, true);
      return;
    }
    if (c == '`') {
      Atom a;
      a.kind = Atom::Kind::Command;
      a.quoted = true;
      a.body = read_backquoted(!heredoc);
      w.atoms.push_back(std::move(a));
      return;
    }
    push_char(w, c, true);
    ++i_;
  }

  void read_double_quoted(RawWord& w) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') read_double_quoted_char(w, false);
    if (i_ >= s_.size()) broken_ = true;
    ++i_;
    push_mark(w);
  }

  RawWord read_word() {
    RawWord w;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Recognised only as the start of a word; after other characters "<" or ">" ends the word.
      // Characters that follow the closing parenthesis still join the same word.
      if ((c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(' && w.atoms.empty()) {
        i_ += 2;
        Atom a;
        a.kind = Atom::Kind::Process;
        a.body = read_parenthesized();
        w.atoms.push_back(std::move(a));
        continue;
      }
      if (ends_word(c)) break;
      if (c == '\\') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          // The escaped character is stored as quoted, which takes away its meaning as a pattern,
          // brace or reserved word.
          push_char(w, s_[i_ + 1], true);
          i_ += 2;
        } else {
          push_char(w, '\\', true);
          ++i_;
        }
      } else if (c == '\'') {
        // Nothing is special within single quotes, so the next quote ends them. When there is
        // none, the rest of the text is taken and the reading is marked broken.
        const std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) broken_ = true;
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        for (std::size_t k = i_ + 1; k < end; ++k) push_char(w, s_[k], true);
        push_mark(w);
        i_ = std::min(end + 1, s_.size());
      } else if (c == '"') {
        read_double_quoted(w);
      } else if (c == '$') {
        read_dollar(w, false);
      } else if (c == '`') {
        Atom a;
        a.kind = Atom::Kind::Command;
        a.body = read_backquoted(false);
        w.atoms.push_back(std::move(a));
      } else {
        push_char(w, c, false);
        ++i_;
      }
    }
    return w;
  }

  std::string_view s_;
  // Position of the next unread character; it can be one past the end after an unclosed quote.
  std::size_t i_ = 0;
  // Once set it stays set. Reader::read turns it into an unresolved command but still walks what
  // was understood.
  bool broken_ = false;
  std::vector<PendingHeredoc> pending_;
};

// ---------------------------------------------------------------------------------------------
// The structure as written: lists of and-or chains of pipelines.

struct RawList;

struct RawCommand {
  std::vector<RawWord> words;
  std::vector<RawRedirect> redirects;
  // Marks the words of for, select, case and [[, which are data. The reader expands and renders
  // them but looks for no program among them.
  bool header = false;
};

// Holds either a command or a group, never both. redirects belongs to a group, since a command
// carries its own.
struct RawStage {
  std::optional<RawCommand> command;
  std::shared_ptr<RawList> group;
  std::vector<RawRedirect> redirects;
};

struct RawPipeline {
  std::vector<RawStage> stages;
};

// Pipelines joined by && and ||: only the first runs for certain.
struct RawAndOr {
  std::vector<RawPipeline> pipelines;
  // Holds for the whole chain. The reader then takes no assignment from it, because a background
  // job runs in a process of its own.
  bool background = false;
};

struct RawList {
  std::vector<RawAndOr> items;
};

// Recursive descent over the token list: list, and_or, pipeline, command, and compound for the
// nested forms, which calls list again. at_ only moves forward and words are moved out of their
// tokens when taken, so a token cannot be read twice. Errors set broken_ and the parse carries on,
// so later commands still reach the checks.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  RawList all() {
    RawList out;
    while (at_ < t_.size()) {
      // Without stop words a list ends only at the end of the text or at a stray ")" or ";;". That
      // token is skipped and the next list begins, so the commands after it are still read.
      RawList part = list({});
      for (RawAndOr& a : part.items) out.items.push_back(std::move(a));
      if (at_ < t_.size()) {
        broken_ = true;  // a closer that opened nothing
        ++at_;
      }
    }
    return out;
  }

  bool broken() const { return broken_; }

 private:
  using Stops = std::initializer_list<std::string_view>;

  bool at_end() const { return at_ >= t_.size(); }
  bool at(Tok k) const { return !at_end() && t_[at_].kind == k; }
  bool at_word(std::string_view text) const {
    if (!at(Tok::Word)) return false;
    // plain() is empty for a quoted word, so only a bare word can act as a keyword.
    const auto p = t_[at_].word.plain();
    return p && *p == text;
  }
  bool at_stop(Stops stops) const {
    // These two end a list at any level, which is how a subshell and a case clause find their end
    // without a stop word.
    if (at(Tok::RParen) || at(Tok::CaseEnd)) return true;
    for (std::string_view s : stops) {
      if (at_word(s)) return true;
    }
    return false;
  }
  void expect_word(std::string_view text) {
    if (at_word(text)) {
      ++at_;
    } else {
      // Does not consume the token found instead, so it is still read as part of whatever follows.
      broken_ = true;
    }
  }
  void skip_newlines() {
    while (at(Tok::Newline)) ++at_;
  }

  RawList list(Stops stops) {
    RawList out;
    for (;;) {
      while (at(Tok::Newline) || at(Tok::Semi)) ++at_;
      if (at_end() || at_stop(stops)) break;
      // If neither the chain nor a separator took a token, one is skipped below and the parse is
      // marked broken. This guarantees progress on any input.
      const std::size_t before = at_;
      RawAndOr item = and_or(stops);
      if (at(Tok::Amp)) {
        item.background = true;
        ++at_;
      } else if (at(Tok::Semi) || at(Tok::Newline)) {
        ++at_;
      }
      if (!item.pipelines.empty()) out.items.push_back(std::move(item));
      if (at_ == before) {
        broken_ = true;
        ++at_;
      }
    }
    return out;
  }

  RawAndOr and_or(Stops stops) {
    RawAndOr out;
    out.pipelines.push_back(pipeline(stops));
    while (at(Tok::AndIf) || at(Tok::OrIf)) {
      // The shell allows line ends after && and ||, so the chain continues on the next line.
      ++at_;
      skip_newlines();
      out.pipelines.push_back(pipeline(stops));
    }
    return out;
  }

  RawPipeline pipeline(Stops stops) {
    RawPipeline out;
    // "!" only inverts the exit status; what runs is the same, so it is dropped.
    if (at_word("!")) ++at_;
    out.stages.push_back(command(stops));
    while (at(Tok::Pipe)) {
      ++at_;
      skip_newlines();
      out.stages.push_back(command(stops));
    }
    return out;
  }

  void redirects_of(std::vector<RawRedirect>& out) {
    while (at(Tok::Redirect)) out.push_back(std::move(t_[at_++].redirect));
  }

  // A clause of a compound command as a stage of its own, so that what it fixes stays in it.
  static RawAndOr clause(RawList body) {
    RawStage s;
    s.group = std::make_shared<RawList>(std::move(body));
    RawPipeline p;
    p.stages.push_back(std::move(s));
    RawAndOr a;
    a.pipelines.push_back(std::move(p));
    return a;
  }

  static RawAndOr header(RawCommand c) {
    c.header = true;
    // Turns a loop or case head into an ordinary one-stage chain, so that the reader needs no
    // separate path for it.
    RawStage s;
    s.command = std::move(c);
    RawPipeline p;
    p.stages.push_back(std::move(s));
    RawAndOr a;
    a.pipelines.push_back(std::move(p));
    return a;
  }

  RawStage command(Stops stops) {
    RawStage s;
    // These openers count only here, where a command may start. In "echo if" the second word is
    // taken by the loop below as an argument.
    const bool opens = at(Tok::LParen) || at_word("{") || at_word("if") || at_word("while") ||
                       at_word("until") || at_word("for") || at_word("select") || at_word("case") ||
                       at_word("[[") || at_word("function");
    if (opens && depth_ >= kMaxGroupDepth) {
      // Too deep to nest further: the opener is passed over and its contents read flat.
      broken_ = true;
      ++at_;
      s.command.emplace();
      return s;
    }
    if (opens) {
      ++depth_;
      s.group = std::make_shared<RawList>(compound());
      --depth_;
      // Redirections after the closing word apply to everything in the group, so they are kept on
      // the stage.
      redirects_of(s.redirects);
      return s;
    }
    RawCommand& c = s.command.emplace();
    while (at(Tok::Word) || at(Tok::Redirect)) {
      if (at(Tok::Redirect)) {
        c.redirects.push_back(std::move(t_[at_++].redirect));
        continue;
      }
      // A stop word counts only before the first word of a command: in "echo done" the word done
      // is an argument and does not close the loop around it.
      if (c.words.empty() && at_stop(stops)) break;
      RawWord w = std::move(t_[at_++].word);
      // name() { … }: a function definition; its body is read like any group.
      if (c.words.empty() && at(Tok::LParen) && at_ + 1 < t_.size() &&
          t_[at_ + 1].kind == Tok::RParen) {
        // Passes both parentheses. The function's name is dropped and its body read at the
        // definition, so its commands are seen whether or not it is ever called.
        at_ += 2;
        skip_newlines();
        s.command.reset();
        s.group = std::make_shared<RawList>();
        RawStage body = command(stops);
        RawPipeline p;
        p.stages.push_back(std::move(body));
        RawAndOr a;
        a.pipelines.push_back(std::move(p));
        s.group->items.push_back(std::move(a));
        return s;
      }
      // NAME=( … ): an array; its elements are data.
      if (w.assignment_name_length() > 0 && !w.atoms.empty() && w.atoms.back().c == '=' &&
          at(Tok::LParen)) {
        ++at_;
        // Joins the atoms of all elements into the one assignment word. Substitutions among them
        // stay in it as atoms, so in A=($(id)) the command id is still read.
        while (!at_end() && !at(Tok::RParen)) {
          if (at(Tok::Word)) {
            for (Atom& a : t_[at_].word.atoms) w.atoms.push_back(std::move(a));
          }
          ++at_;
        }
        if (at(Tok::RParen)) ++at_;
        // An expansion without a name can never be resolved. It makes the word non-literal, so
        // note_assignments will not follow the array as if it were a plain value.
        Atom opaque;
        opaque.kind = Atom::Kind::Param;
        opaque.quoted = true;
        w.atoms.push_back(std::move(opaque));
      }
      c.words.push_back(std::move(w));
    }
    return s;
  }

  // The compound command at at_, as the list of its clauses.
  RawList compound() {
    // Starts at the opening token, which command() has checked. Each branch or body becomes a
    // clause of its own, because which of them runs is not known and an assignment in one must not
    // hold in another.
    RawList out;
    if (at(Tok::LParen)) {
      ++at_;
      out.items.push_back(clause(list({})));
      if (at(Tok::RParen)) {
        ++at_;
      } else {
        broken_ = true;
      }
      return out;
    }
    // The dereference relies on the check in command(): apart from "(", this function is entered
    // only at a bare keyword.
    const std::string word = *t_[at_].word.plain();
    ++at_;
    if (word == "{") {
      out.items.push_back(clause(list({"}"})));
      expect_word("}");
    } else if (word == "if") {
      // "if a; then b; else c; fi" gives three clauses: a, b and c. The condition is one of them
      // because it is a list of commands that do run.
      out.items.push_back(clause(list({"then"})));
      expect_word("then");
      out.items.push_back(clause(list({"elif", "else", "fi"})));
      while (at_word("elif")) {
        ++at_;
        out.items.push_back(clause(list({"then"})));
        expect_word("then");
        out.items.push_back(clause(list({"elif", "else", "fi"})));
      }
      if (at_word("else")) {
        ++at_;
        out.items.push_back(clause(list({"fi"})));
      }
      expect_word("fi");
    } else if (word == "while" || word == "until") {
      out.items.push_back(clause(list({"do"})));
      expect_word("do");
      out.items.push_back(clause(list({"done"})));
      expect_word("done");
    } else if (word == "for" || word == "select") {
      RawCommand head;
      if (at(Tok::LParen)) {
        // for (( … )): the arithmetic is read as a group of its own.
        RawStage arithmetic = command({});
        RawPipeline p;
        p.stages.push_back(std::move(arithmetic));
        RawAndOr a;
        a.pipelines.push_back(std::move(p));
        out.items.push_back(std::move(a));
      } else {
        while (at(Tok::Word) && !at_word("do")) head.words.push_back(std::move(t_[at_++].word));
      }
      // Carries the variable, the word "in" and the items, so file names listed in the loop head
      // are shown to the checks. The variable itself is never given a value, so its uses in the
      // body stay unknown.
      out.items.push_back(header(std::move(head)));
      while (at(Tok::Semi) || at(Tok::Newline)) ++at_;
      expect_word("do");
      out.items.push_back(clause(list({"done"})));
      expect_word("done");
    } else if (word == "case") {
      RawCommand head;
      if (at(Tok::Word)) head.words.push_back(std::move(t_[at_++].word));
      skip_newlines();
      expect_word("in");
      for (;;) {
        skip_newlines();
        if (at_end() || at_word("esac")) break;
        // The opening parenthesis before a case pattern is optional.
        if (at(Tok::LParen)) ++at_;
        while (at(Tok::Word) || at(Tok::Pipe)) {
          // The subject and all patterns gather in one header, which is added after the clauses.
          if (at(Tok::Word)) head.words.push_back(std::move(t_[at_].word));
          ++at_;
        }
        if (at(Tok::RParen)) {
          ++at_;
        } else {
          broken_ = true;
          break;
        }
        // The clause ends at esac or at a CaseEnd token, which every list stops at; the last
        // clause may go without one.
        out.items.push_back(clause(list({"esac"})));
        if (at(Tok::CaseEnd)) ++at_;
      }
      out.items.push_back(header(std::move(head)));
      expect_word("esac");
    } else if (word == "[[") {
      RawCommand head;
      while (!at_end() && !at_word("]]")) {
        if (at(Tok::Word)) head.words.push_back(std::move(t_[at_].word));
        // In [[ a < b ]] the lexer takes "< b" for a redirection. Keeping its target as a plain
        // word shows b to the checks without recording a file that is read.
        if (at(Tok::Redirect)) head.words.push_back(std::move(t_[at_].redirect.target));
        ++at_;
      }
      expect_word("]]");
      out.items.push_back(header(std::move(head)));
    } else if (word == "function") {
      if (at(Tok::Word)) ++at_;  // the name
      // The parentheses after the name are optional with the function keyword.
      if (at(Tok::LParen) && at_ + 1 < t_.size() && t_[at_ + 1].kind == Tok::RParen) at_ += 2;
      skip_newlines();
      RawStage body = command({});
      RawPipeline p;
      p.stages.push_back(std::move(body));
      RawAndOr a;
      a.pipelines.push_back(std::move(p));
      out.items.push_back(std::move(a));
    }
    return out;
  }

  // Emptied bit by bit as the parser moves words and redirections out of it.
  std::vector<Token> t_;
  std::size_t at_ = 0;
  int depth_ = 0;
  bool broken_ = false;
};

// ---------------------------------------------------------------------------------------------
// Brace expansion, on the characters that were written unquoted.

bool is_open_brace(const Atom& a) { return a.kind == Atom::Kind::Char && !a.quoted && a.c == '{'; }
bool is_close_brace(const Atom& a) { return a.kind == Atom::Kind::Char && !a.quoted && a.c == '}'; }
bool is_comma(const Atom& a) { return a.kind == Atom::Kind::Char && !a.quoted && a.c == ','; }

// {1..5}, {a..e}, {01..10..2}: the items of a sequence, or nothing when `inner` is none.
std::optional<std::vector<std::string>> sequence_items(const std::vector<Atom>& inner) {
  // Any quoted character or expansion rules a sequence out, just as the shell leaves such braces
  // alone.
  std::string text;
  for (const Atom& a : inner) {
    if (a.kind != Atom::Kind::Char || a.quoted) return std::nullopt;
    text += a.c;
  }
  std::vector<std::string> parts;
  // Splits at each ".." so that 01..10..2 gives 01, 10 and 2. Two parts are a range, three a range
  // with a step, and any other number is no sequence.
  for (std::size_t from = 0;;) {
    const std::size_t dots = text.find("..", from);
    parts.push_back(text.substr(from, dots == std::string::npos ? std::string::npos : dots - from));
    if (dots == std::string::npos) break;
    from = dots + 2;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  auto number = [](const std::string& s) -> std::optional<long long> {
    // At most 18 characters always fit in long long, so stoll cannot throw for being out of range.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    }
    return std::stoll(s);
  };
  long long step = 1;
  if (parts.size() == 3) {
    auto st = number(parts[2]);
    if (!st || *st == 0) return std::nullopt;
    // The sign of the step is ignored because the two ends decide the direction: {5..1..2} gives
    // 5, 3, 1.
    step = *st < 0 ? -*st : *st;
  }
  std::vector<std::string> items;
  auto a = number(parts[0]);
  auto b = number(parts[1]);
  if (a && b) {
    const bool up = *a <= *b;
    // A leading zero in either end pads every item to the longer end: {01..10..2} has width 2 and
    // gives 01, 03, 05, 07, 09.
    const std::size_t width =
        (parts[0].size() > 1 && parts[0][0] == '0') || (parts[1].size() > 1 && parts[1][0] == '0')
            ? std::max(parts[0].size(), parts[1].size())
            : 0;
    for (long long v = *a; up ? v <= *b : v >= *b; v += up ? step : -step) {
      std::string item = std::to_string(v < 0 ? -v : v);
      // The extra 1 leaves room for the minus sign, which is put in front afterwards.
      if (item.size() < width) item.insert(0, width - item.size() - (v < 0 ? 1 : 0), '0');
      if (v < 0) item.insert(0, "-");
      items.push_back(std::move(item));
      // Stops with one item more than the limit, which brace_expand reads as too many. A range
      // like {1..999999999} thus costs about a thousand items and no more.
      if (items.size() > kMaxBraceWords) return items;
    }
    return items;
  }
  if (parts[0].size() == 1 && parts[1].size() == 1 &&
      std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
      std::isalpha(static_cast<unsigned char>(parts[1][0]))) {
    // Letters are stepped by character code: {a..e..2} gives a, c, e.
    const int x = parts[0][0];
    const int y = parts[1][0];
    for (int v = x; x <= y ? v <= y : v >= y;
         v += x <= y ? static_cast<int>(step) : -static_cast<int>(step)) {
      items.emplace_back(1, static_cast<char>(v));
    }
    return items;
  }
  return std::nullopt;
}

// Every word the braces of `atoms` make, left to right; false when there would be too many.
bool brace_expand(const std::vector<Atom>& atoms, std::size_t from,
                  std::vector<std::vector<Atom>>& out) {
  // Finds the leftmost brace that expands, puts each alternative in its place and calls itself on
  // the result. For a{b,c{d,e}}f it forms abf and ac{d,e}f, and the second call turns the latter
  // into acdf and acef. Everything before index from is already free of expandable braces.
  for (std::size_t i = from; i < atoms.size(); ++i) {
    if (!is_open_brace(atoms[i])) continue;
    // The matching brace and the top-level commas between.
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string::npos;
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      if (is_open_brace(atoms[j])) ++depth;
      if (is_close_brace(atoms[j])) {
        if (depth == 0) {
          close = j;
          break;
        }
        --depth;
      }
      // Only commas at depth 0 separate alternatives; those of an inner brace are left for the
      // recursive call.
      if (depth == 0 && is_comma(atoms[j])) commas.push_back(j);
    }
    if (close == std::string::npos) continue;  // an unmatched brace stands for itself
    std::vector<std::vector<Atom>> alternatives;
    if (!commas.empty()) {
      std::size_t start = i + 1;
      // The closing brace acts as the last separator, so n commas give n + 1 alternatives. Empty
      // ones are kept: a{,b} gives a and ab.
      commas.push_back(close);
      for (std::size_t c : commas) {
        alternatives.emplace_back(atoms.begin() + static_cast<std::ptrdiff_t>(start),
                                  atoms.begin() + static_cast<std::ptrdiff_t>(c));
        start = c + 1;
      }
    } else if (auto items = sequence_items({atoms.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                            atoms.begin() + static_cast<std::ptrdiff_t>(close)})) {
      if (items->size() > kMaxBraceWords) return false;
      for (const std::string& item : *items) {
        std::vector<Atom> alt;
        for (char c : item) {
          Atom a;
          a.c = c;
          // Marked as quoted so that an item made by a sequence is never read as a pattern or as
          // another brace.
          a.quoted = true;
          alt.push_back(std::move(a));
        }
        alternatives.push_back(std::move(alt));
      }
    } else {
      continue;  // {x} and {} stand for themselves
    }
    for (std::vector<Atom>& alt : alternatives) {
      std::vector<Atom> word(atoms.begin(), atoms.begin() + static_cast<std::ptrdiff_t>(i));
      // Rescanning starts where the brace stood, so that braces within the alternative are
      // expanded too, without going over the prefix again.
      const std::size_t resume = word.size();
      for (Atom& a : alt) word.push_back(std::move(a));
      word.insert(word.end(), atoms.begin() + static_cast<std::ptrdiff_t>(close + 1), atoms.end());
      if (!brace_expand(word, resume, out)) return false;
      // Checked after every alternative, so the growth stops early. The caller then falls back to
      // the word as written and marks the command unresolved.
      if (out.size() > kMaxBraceWords || out.size() * word.size() > kMaxBraceAtoms) return false;
    }
    return true;
  }
  // No brace is left to expand, so this is a finished word.
  out.push_back(atoms);
  return out.size() <= kMaxBraceWords;
}

// ---------------------------------------------------------------------------------------------
// File-name patterns against the names the credential blocks know: a pattern that could name
// one is also shown as that name, so the blocks see `~/.s?h/id_*` as `~/.ssh/id_rsa`.

constexpr std::array<std::string_view, 15> kSensitiveNames = {
    ".ssh",   ".aws",   ".azure",   ".gnupg",     ".env", ".npmrc", ".pypirc", ".netrc",
    "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "etc",  "shadow", "sudoers"};

bool has_pattern_character(std::string_view component) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    // A backslash hides the next character, since Word::pattern writes quoted pattern characters
    // with one in front.
    if (component[i] == '\\') {
      ++i;
    } else if (component[i] == '*' || component[i] == '?' || component[i] == '[') {
      return true;
    }
  }
  return false;
}

// Whether the pattern holds a character of its own besides dots and pattern characters: a
// pattern such as `*` or `.*` in a relative word would stand for every name.
bool has_own_character(std::string_view component) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    // An escaped character counts as the pattern's own: it can match only itself. For a relative
    // word ".*" is refused here, while ".e*" passes thanks to its e.
    if (c == '\\' && i + 1 < component.size()) return true;
    if (std::string_view("*?[]!^-.").find(c) == std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> sensitive_renderings(const Word& w, bool dotglob) {
  std::vector<std::string> out;
  // In a path that starts at the root or in the home directory even a bare "*" component is
  // matched against the known names; in a relative word it would flag far too much.
  const bool rooted = w.text.starts_with('/') || w.text.starts_with('~') ||
                      w.text.starts_with("$HOME") || w.text.starts_with("${HOME}");
  // The components of the text and of the pattern line up: "/" is never a pattern character.
  std::vector<std::string_view> text_parts;
  std::vector<std::string_view> pattern_parts;
  auto split = [](std::string_view s, std::vector<std::string_view>& parts) {
    for (std::size_t from = 0;;) {
      const std::size_t slash = s.find('/', from);
      parts.push_back(s.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  };
  split(w.text, text_parts);
  split(w.pattern, pattern_parts);
  // The parts are paired by index, so a differing count leaves nothing to compare.
  if (text_parts.size() != pattern_parts.size()) return out;
  std::vector<std::vector<std::string>> choices(pattern_parts.size());
  bool any = false;
  for (std::size_t i = 0; i < pattern_parts.size(); ++i) {
    const std::string component(pattern_parts[i]);
    if (has_pattern_character(component) && (rooted || has_own_character(component))) {
      for (std::string_view name : kSensitiveNames) {
        const std::string n(name);
        // FNM_PERIOD makes a leading dot match only a written dot, as the shell does: "*rc" does
        // not name .npmrc unless dotglob is mentioned in the command. Components hold no slash, so
        // no path flag is needed.
        if (::fnmatch(component.c_str(), n.c_str(), dotglob ? 0 : FNM_PERIOD) == 0) {
          choices[i].push_back(n);
        }
      }
    }
    if (choices[i].empty()) {
      // A component that matches none of the names keeps its text, so every position has at least
      // one choice and the product below is never empty.
      choices[i].emplace_back(text_parts[i]);
    } else {
      any = true;
    }
  }
  if (!any) return out;
  // Counts through all combinations like an odometer whose first component turns fastest. For
  // ~/.s?h/id_* the sizes are 1, 1 and 4, which gives four paths starting with ~/.ssh/id_rsa.
  std::vector<std::size_t> pick(choices.size(), 0);
  while (out.size() < kMaxGlobRenderings) {
    std::string rendered;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (i > 0) rendered += '/';
      rendered += choices[i][pick[i]];
    }
    out.push_back(std::move(rendered));
    std::size_t k = 0;
    while (k < pick.size() && ++pick[k] == choices[k].size()) pick[k++] = 0;
    if (k == pick.size()) break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Programs that run text as code, beyond the shells: awk programs that start commands and sed
// scripts with GNU's e command or flag.

bool awk_runs_commands(std::string_view p) {
  // Decides whether "/" opens a regular expression or divides. It starts as "(", so a program may
  // begin with a regular expression; after a name, a number or ")" the slash is a division.
  char previous = '(';  // the last significant character before here
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '"') {
      // Strings are skipped whole, so a "|" or the word system inside one does not count.
      for (++i; i < p.size() && p[i] != '"'; ++i) {
        if (p[i] == '\\') ++i;
      }
      previous = '"';
      continue;
    }
    if (c == '/' && std::string_view("(,~!&|{};:?=\n").find(previous) != std::string_view::npos) {
      // Within a bracket expression a slash is an ordinary character and does not end the regular
      // expression. In $1 ~ /a|b/ this skip is also what keeps the "|" from being taken for a
      // pipe.
      bool in_class = false;
      for (++i; i < p.size(); ++i) {
        if (p[i] == '\\') {
          ++i;
        } else if (p[i] == '[') {
          in_class = true;
        } else if (p[i] == ']') {
          in_class = false;
        } else if (p[i] == '/' && !in_class) {
          break;
        }
      }
      previous = '/';
      continue;
    }
    if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      previous = '\n';
      continue;
    }
    if (c == '|') {
      // "||" is the logical or, and starts nothing.
      if (i + 1 < p.size() && p[i + 1] == '|') {
        ++i;
        previous = '|';
        continue;
      }
      return true;  // print … | "cmd", "cmd" | getline, |&
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_')) ++j;
      // Compares the whole name, so a function called subsystem does not match.
      if (p.substr(i, j - i) == "system") return true;
      // One step back, because the loop's own increment follows.
      i = j - 1;
      previous = 'a';
      continue;
    }
    if (c != ' ' && c != '\t') previous = c;
  }
  return false;
}

bool sed_runs_commands(std::string_view s) {
  // Walks the script command by command with the helpers below, which all move the shared index i.
  // Stepping over addresses, delimited parts, labels and file names is needed so that an "e"
  // inside them is not taken for the command or the flag.
  std::size_t i = 0;
  auto skip_blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto to_line_end = [&] {
    while (i < s.size() && s[i] != '\n') {
      // An escaped line end continues the text, so it does not stop the skip.
      if (s[i] == '\\') ++i;
      ++i;
    }
  };
  // Up to the unescaped delimiter (a bracket expression may hold it).
  auto part = [&](char d) {
    // Leaves i just past the delimiter, or at or past the end when the delimiter is absent; every
    // caller tests i against the size before reading on.
    bool in_class = false;
    while (i < s.size()) {
      const char c = s[i++];
      if (c == '\\') {
        ++i;
      } else if (c == '[' && d != '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == d && !in_class) {
        return;
      }
    }
  };
  auto address = [&] {
    // An address is either a pattern, with "/" or any character after a backslash as its
    // delimiter, or a number form such as 3, $, 1~2 or +4. When there is none, i stays where it
    // is.
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      char d = '/';
      if (s[i] == '\\') {
        ++i;
        if (i >= s.size()) return;
        d = s[i];
      }
      ++i;
      part(d);
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      return;
    }
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$' ||
                            s[i] == '~' || s[i] == '+')) {
      ++i;
    }
  };
  while (i < s.size()) {
    // A closing brace is skipped like a separator, and "{" below does nothing, so the commands of
    // a block are read as if they stood at the top level.
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';' || s[i] == '}')) {
      ++i;
    }
    if (i >= s.size()) break;
    address();
    skip_blank();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip_blank();
      address();
    }
    skip_blank();
    while (i < s.size() && s[i] == '!') {
      ++i;
      skip_blank();
    }
    if (i >= s.size()) break;
    const char cmd = s[i++];
    switch (cmd) {
      case 'e':
        return true;
      case '{':
        break;
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case 'w':
      case 'W':
        // These take the rest of the line as text, a comment or a file name, so nothing on it is a
        // command.
        to_line_end();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
        while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
        break;
      case 's':
      case 'y': {
        if (i >= s.size()) break;
        const char d = s[i++];
        // In s/a/b/ge the first call ends after "a/" and the second after "b/". The flags are then
        // g and e, and the e gives true.
        part(d);
        part(d);
        if (cmd == 'y') break;
        while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) {
          if (s[i] == 'e') return true;
          if (s[i] == 'w') {
            // The w flag takes the rest of the line as a file name, whose letters must not be read
            // as flags.
            to_line_end();
            break;
          }
          ++i;
        }
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// The text echo or printf writes, when the reading can tell it.
std::optional<std::string> printed_text(const SimpleCommand& c) {
  const Program& p = c.program;
  // No program was found, so there is nothing to say about the output.
  if (p.word == std::string::npos) return std::nullopt;
  std::vector<std::string> args;
  for (std::size_t i = p.word + 1; i < c.words.size(); ++i) {
    // One expansion or pattern among the arguments makes the whole output unknown.
    if (!c.words[i].literal || c.words[i].glob) return std::nullopt;
    args.push_back(c.words[i].text);
  }
  if (p.name == "echo") {
    std::size_t i = 0;
    while (i < args.size() && (args[i] == "-n" || args[i] == "-E")) ++i;
    if (i < args.size() && args[i].starts_with("-") && args[i].size() > 1 &&
        args[i].find_first_not_of("neE", 1) == std::string::npos) {
      return std::nullopt;  // -e: escapes the reading does not decode
    }
    std::string out;
    // echo joins its arguments with one space: "echo ls -l" gives "ls -l" and a line end, which
    // stdin_code can read as a command when a shell follows in the pipe.
    for (std::size_t k = i; k < args.size(); ++k) out += (k > i ? " " : "") + args[k];
    return out + "\n";
  }
  if (p.name == "printf") {
    // With neither "%" nor a backslash the format is printed as it stands, and further arguments
    // add nothing to it.
    if (args.empty() || args[0].find_first_of("%\\") != std::string::npos) return std::nullopt;
    return args[0];
  }
  if (p.name == "cat" && args.empty()) {
    // cat without arguments copies its input, so a here-document passes through unchanged. Its
    // text is known only if the delimiter was quoted or the body holds nothing unknown.
    for (const Redirect& r : c.redirects) {
      if ((r.kind == RedirectKind::HereDoc || r.kind == RedirectKind::HereString) &&
          (r.fd == -1 || r.fd == 0) && (r.quoted || r.target.literal)) {
        return r.target.text;
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The reading.

// How often each name is written anywhere in the text (not as $name or ${name}): a variable is
// followed only when the command assigns it exactly once.
std::unordered_map<std::string, int> count_names(std::string_view s) {
  // For "X=1; echo $X" the count of X is 1, since $X is a use. For "X=1; read X" it is 2, so X may
  // have changed and is not followed. Counting every bare mention is coarse, but it needs no
  // knowledge of which commands assign.
  std::unordered_map<std::string, int> counts;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!(std::isalpha(c) || c == '_')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    // Letters that follow a digit, as in 2X, are the tail of another word and are not counted.
    const bool after_word =
        i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
    const bool use = (i > 0 && s[i - 1] == '$') || (i > 1 && s[i - 2] == '$' && s[i - 1] == '{');
    // ${X=v} and ${X:=v} assign while they expand, so they count as a write as well.
    const bool assigns_in_use =
        use && j < s.size() &&
        (s[j] == '=' || (s[j] == ':' && j + 1 < s.size() && s[j + 1] == '='));
    if (!after_word && (!use || assigns_in_use)) ++counts[std::string(s.substr(i, j - i))];
    i = j;
  }
  return counts;
}

using Vars = std::map<std::string, std::string, std::less<>>;

// Tool is the input the whole command was started with, Pipe the output of the stage before, and
// Unknown anything the reading cannot name, such as a redirected file.
enum class StdinKind : std::uint8_t { Tool, Pipe, Unknown };
struct Stdin {
  StdinKind kind = StdinKind::Tool;
  std::optional<std::string> text;  // a pipe from echo, printf or cat <<…: what it carries
};

// A file the command writes: what it holds, when the reading can tell.
struct Written {
  // Without a value the file is known to be written but not what it holds, so running it leaves
  // the command unresolved.
  std::optional<std::string> content;
};

// Whether a script's text is shell code: no #! line, or one that names a shell (past env).
bool shell_script_text(std::string_view content) {
  // A script without a "#!" line is run by the shell that starts it.
  if (!content.starts_with("#!")) return true;
  std::string_view line =
      content.substr(2, content.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                     : content.find('\n') - 2);
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  std::size_t k = 0;
  // For "#!/usr/bin/env -S bash" the parts are the env path, -S and bash. env and its options are
  // passed over, and bash decides. A "#!" with nothing after it gives false.
  if (k < parts.size() && program_name(parts[k]) == "env") {
    ++k;
    while (k < parts.size() && parts[k].starts_with('-')) ++k;
  }
  return k < parts.size() && is_shell(program_name(parts[k]));
}

// One Reader serves a whole command. Code found inside it is read through the same object, so the
// rendered words, the written files and the unresolved flag gather across all levels, in the order
// in which the commands are read.
class Reader {
 public:
  // counts_ is taken once from the full text, so a name that also appears within quoted code
  // counts as written twice. The budget is 16 times the text plus 1 MiB: a command of 1000 bytes
  // may have 1064576 bytes read in all its nested texts together.
  explicit Reader(std::string_view top)
      : counts_(count_names(top)),
        ifs_touched_(top.find("IFS") != std::string_view::npos),
        dotglob_(top.find("dotglob") != std::string_view::npos),
        budget_(16 * top.size() + (1 << 20)) {}

  // Lexes, parses and walks one text; expand and run_code call it again for substitutions and for
  // code given as text, with a larger depth. It always returns a list, empty when the text is
  // refused, so callers need no null check.
  std::shared_ptr<const List> read(std::string_view text, const Vars& vars, int depth,
                                   const Stdin& in) {
    auto out = std::make_shared<List>();
    // Too deep, or more text than the command could hold: asked about rather than read.
    if (depth > kMaxDepth || text.size() > budget_) {
      unresolved_ = true;
      return out;
    }
    // Taken off before the walk, so that nested texts draw on what is left.
    budget_ -= text.size();
    Lexer lexer(text);
    Parser parser(lexer.tokens());
    const RawList raw = parser.all();
    if (lexer.broken() || parser.broken()) unresolved_ = true;
    *out = walk(raw, vars, depth, in);
    return out;
  }

  bool unresolved() const { return unresolved_; }
  // Empties the reader's text, so call it once, after read.
  std::string take_words() { return std::move(words_); }

 private:
  // ----- expansion

  struct Builder {
    // Collects the characters of one raw word and cuts them into fields. started tells an empty
    // quoted word, which is kept, from no word at all, which is dropped.
    std::vector<Word> fields;
    Word current;
    bool started = false;
    bool pattern_open = false;  // an unquoted [ waits for its ]

    void add(char c, bool quoted) {
      // text is what the program would receive; pattern is the same with quoted special characters
      // escaped. For "*".txt with the star in quotes, text is *.txt and pattern has a backslash
      // before the star, so matching takes it literally and glob stays false.
      current.text += c;
      const bool special = c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
      if (quoted && special) current.pattern += '\\';
      current.pattern += c;
      if (!quoted) {
        if (c == '*' || c == '?') current.glob = true;
        if (c == '[') pattern_open = true;
        if (c == ']' && pattern_open) current.glob = true;
      }
      started = true;
    }
    void add_text(std::string_view text) {
      // Text added here is always literal to the pattern, whatever characters it holds.
      for (char c : text) add(c, true);
    }
    void split() {
      // Blanks at the start or end of a value, or several in a row, leave started false and so
      // make no empty fields.
      if (started) fields.push_back(std::move(current));
      current = Word{};
      started = false;
      pattern_open = false;
    }
  };

  // The words one raw word becomes; `assignment` (also a redirection's target): no brace
  // expansion, no field splitting, no file-name patterns.
  std::vector<Word> expand(const RawWord& raw, const Vars& vars, int depth,
                           bool assignment = false) {
    // First the braces multiply the word, then each variant is expanded atom by atom and may split
    // into several fields. A known variable is replaced by its value; anything else stays visible
    // as written and makes the word non-literal, which the later steps treat as unknown.
    std::vector<std::vector<Atom>> variants;
    if (assignment || !brace_expand(raw.atoms, 0, variants)) {
      if (!assignment) unresolved_ = true;
      // After a failed brace expansion variants may hold part of the words, so it is replaced with
      // the single word as written.
      variants.assign(1, raw.atoms);
    }
    std::vector<Word> out;
    for (const auto& atoms : variants) {
      Builder b;
      for (const Atom& a : atoms) {
        switch (a.kind) {
          case Atom::Kind::Char:
            // In an assignment or a redirection target every character counts as quoted, so X=*.c
            // keeps its star as text.
            b.add(a.c, a.quoted || assignment);
            break;
          case Atom::Kind::Mark:
            b.started = true;
            break;
          case Atom::Kind::Param: {
            auto known = a.name.empty() ? vars.end() : vars.find(a.name);
            // An unquoted value is followed only when the command never mentions IFS, since
            // otherwise the places where it splits are not known.
            if (known != vars.end() && (a.quoted || assignment || !ifs_touched_)) {
              b.started = true;
              for (char c : known->second) {
                // With X set to "a b", an unquoted $X gives two fields and a quoted one gives a
                // single field. Unquoted characters may also act as a pattern, as they do in the
                // shell.
                if (a.quoted || assignment) {
                  b.add(c, true);
                } else if (c == ' ' || c == '\t' || c == '\n') {
                  b.split();
                } else {
                  b.add(c, false);
                }
              }
              break;
            }
            b.current.literal = false;
            // Shown as $NAME or ${...}, so the checks can still match on the name of the variable.
            b.add_text(a.name.empty() ? "${" + a.body + "}" : "$" + a.name);
            for (const std::string& body : a.nested) {
              b.current.subs.push_back(read(body, vars, depth + 1, sub_stdin_));
            }
            break;
          }
          case Atom::Kind::Command:
          case Atom::Kind::Process: {
            // The word shows the substitution's own words too (`cat $(ls .env)` names .env
            // for cat), within a bound so that nesting cannot multiply the text.
            b.current.literal = false;
            // read appends its lines to words_, so everything past this position is what the
            // substitution rendered. The view stays valid because add_text writes to the builder
            // and not to words_.
            const std::size_t before = words_.size();
            b.current.subs.push_back(read(a.body, vars, depth + 1, sub_stdin_));
            std::string_view shown = std::string_view(words_).substr(before);
            if (shown.size() > kMaxShownSubstitution) shown = {};
            b.add_text("$( ");
            b.add_text(shown);
            b.add_text(" )");
            break;
          }
        }
      }
      b.split();
      for (Word& w : b.fields) out.push_back(std::move(w));
    }
    return out;
  }

  Redirect expand_redirect(const RawRedirect& r, const Vars& vars, int depth) {
    Redirect out;
    out.kind = r.kind;
    out.fd = r.fd;
    out.quoted = r.quoted;
    // Expanded like an assignment, a target never splits, so there is at most one word. An absent
    // target leaves the default Word.
    std::vector<Word> words = expand(r.target, vars, depth, true);
    if (!words.empty()) out.target = std::move(words.front());
    return out;
  }

  // True for files, here-documents, here-strings and copied descriptors alike, provided they
  // replace descriptor 0.
  static bool reads_input(const Redirect& r) { return r.fd == 0 && r.kind != RedirectKind::Output; }

  // ----- structure

  List walk(const RawList& raw, Vars vars, int depth, const Stdin& in) {
    // vars is a copy, which is what confines an assignment to its clause or subshell:
    // note_assignments changes this copy, and the caller's map stays as it was.
    List out;
    for (const RawAndOr& item : raw.items) {
      for (std::size_t k = 0; k < item.pipelines.size(); ++k) {
        // The pipeline is read before its assignments are noted, so it sees the variables as they
        // were when it started.
        Pipeline p = walk_pipeline(item.pipelines[k], vars, depth, in);
        p.background = item.background;
        // Only the first pipeline of a chain runs for certain, and not in the background: an
        // assignment there holds for what follows.
        if (k == 0 && !item.background) note_assignments(item.pipelines[k], vars, depth);
        out.pipelines.push_back(std::move(p));
      }
    }
    return out;
  }

  // NAME=value words alone (or after export) in a command that runs for certain. A variable is
  // followed only when the command writes its name nowhere else and the value is literal.
  void note_assignments(const RawPipeline& p, Vars& vars, int depth) {
    // A pipeline with several stages runs them in subshells, whose assignments are lost, and a
    // group is no assignment.
    if (p.stages.size() != 1 || !p.stages[0].command) return;
    const RawCommand& c = *p.stages[0].command;
    if (c.header || c.words.empty()) return;
    std::size_t first = 0;
    if (auto w = c.words[0].plain(); w && *w == "export" && c.words.size() > 1) first = 1;
    for (std::size_t i = first; i < c.words.size(); ++i) {
      // In "X=1 make" the value holds for make alone, so nothing is noted for the commands that
      // follow.
      if (c.words[i].assignment_name_length() == 0) return;  // a command runs: no assignment
    }
    for (std::size_t i = first; i < c.words.size(); ++i) {
      const RawWord& w = c.words[i];
      const std::size_t n = w.assignment_name_length();
      std::string name;
      for (std::size_t k = 0; k < n; ++k) name += w.atoms[k].c;
      RawWord value;
      value.atoms.assign(w.atoms.begin() + static_cast<std::ptrdiff_t>(w.assignment_value_start()),
                         w.atoms.end());
      // Substitutions make a value unknown; they were read with the command already.
      const bool plain = std::all_of(value.atoms.begin(), value.atoms.end(), [](const Atom& a) {
        return a.kind == Atom::Kind::Char || a.kind == Atom::Kind::Mark ||
               (a.kind == Atom::Kind::Param && !a.name.empty());
      });
      auto count = counts_.find(name);
      // For "D=/tmp; F=$D/x; cat $F" both names are written once, so D is followed, F becomes
      // /tmp/x and cat is shown that path.
      if (plain && !w.appends() && count != counts_.end() && count->second == 1 && name != "IFS") {
        auto expanded = expand(value, vars, depth, true);
        const Word v = expanded.empty() ? Word{} : std::move(expanded.front());
        if (v.literal && v.text.size() <= kMaxValueBytes) {
          vars[name] = v.text;
          continue;
        }
      }
      // Reached whenever the new value is not known. Removing the entry keeps an older value from
      // being used after this point.
      vars.erase(name);
    }
  }

  Pipeline walk_pipeline(const RawPipeline& raw, const Vars& vars, int depth, const Stdin& first) {
    Pipeline out;
    Stdin in = first;
    for (const RawStage& stage : raw.stages) {
      Stage s = walk_stage(stage, vars, depth, in);
      // What the next stage reads.
      in = Stdin{StdinKind::Pipe, std::nullopt};
      if (s.command) in.text = printed_text(*s.command);
      out.stages.push_back(std::move(s));
    }
    return out;
  }

  Stage walk_stage(const RawStage& raw, const Vars& vars, int depth, const Stdin& in) {
    Stage out;
    if (!raw.group) {
      // Without a group the redirections belong to the command itself, and walk_command handles
      // them.
      if (raw.command) out.command = walk_command(*raw.command, vars, depth, in);
      return out;
    }
    for (const RawRedirect& r : raw.redirects) {
      out.redirects.push_back(expand_redirect(r, vars, depth));
    }
    Stdin inner = in;
    for (const Redirect& r : out.redirects) {
      if (reads_input(r)) inner = Stdin{StdinKind::Unknown, {}};
      // Noted before the group is walked and without content, so running that file, even from
      // inside the group, counts as unknown code.
      if (r.kind == RedirectKind::Output) note_written(r.target, std::nullopt);
    }
    // A group fed by a pipe: which of its commands reads the input cannot be told.
    if (inner.kind == StdinKind::Pipe) inner = Stdin{StdinKind::Unknown, {}};
    out.group = walk(*raw.group, vars, depth, inner);
    return out;
  }

  SimpleCommand walk_command(const RawCommand& raw, const Vars& vars, int depth, const Stdin& in) {
    SimpleCommand c;
    c.header = raw.header;
    // Kept in step with c.words: expand may give no word, one or several for a raw word, and each
    // gets the flag of its source.
    std::vector<bool> assignment;
    // Substitutions in the command read what the command reads.
    const Stdin saved = sub_stdin_;
    sub_stdin_ = in;
    for (const RawRedirect& r : raw.redirects) {
      // Once the command's own input is redirected, its substitutions no longer read the pipe, and
      // what they read is not tracked.
      if (r.fd == 0 && r.kind != RedirectKind::Output) sub_stdin_ = Stdin{StdinKind::Unknown, {}};
    }
    bool leading = !raw.header;
    for (const RawWord& w : raw.words) {
      // Only words before the first plain one assign: in "A=1 make B=2" the last word is an
      // argument of make.
      const bool is_assignment = leading && w.assignment_name_length() > 0;
      if (!is_assignment) leading = false;
      for (Word& e : expand(w, vars, depth, is_assignment)) {
        c.words.push_back(std::move(e));
        assignment.push_back(is_assignment);
      }
    }
    for (const RawRedirect& r : raw.redirects) {
      c.redirects.push_back(expand_redirect(r, vars, depth));
    }
    // What code started by the command would read. It differs from in, which says what arrives
    // before redirections; stdin_code needs in, as it looks at the redirections itself.
    const Stdin effective = sub_stdin_;
    sub_stdin_ = saved;
    std::vector<std::size_t> positions;
    if (!c.header) positions = analyse(c, assignment, vars, depth, in, effective);
    // Comes after analyse, so the words of code run from text stand in words_ before those of the
    // command that runs it.
    render(c, positions);
    for (const Redirect& r : c.redirects) {
      // Done last, so a command is never taken to run the file that it is only now writing.
      if (r.kind == RedirectKind::Output) note_written(r.target, printed_text(c));
    }
    return c;
  }

  void note_written(const Word& target, std::optional<std::string> content) {
    // Devices and "-" keep no content that a later command could run.
    if (target.text.empty() || target.text == "-" || target.text.starts_with("/dev/")) return;
    if (!target.literal) {
      // From here on any script might be the file that was written, so run_file no longer takes a
      // file it does not know for one of the workspace.
      any_unknown_write_ = true;
      return;
    }
    // Keyed by the last path component, so a script written as /tmp/x.sh is found again when it is
    // run as ./x.sh after a change of directory.
    auto [it, fresh] = written_.try_emplace(std::string(base_name(target.text)));
    if (fresh) {
      it->second.content = std::move(content);
    } else if (it->second.content && content) {
      *it->second.content += *content;  // >> appends; a second > is read as appending too
    } else {
      // One unknown write makes the content unknown for good, since a later known piece is not
      // joined to an empty value.
      it->second.content.reset();
    }
  }

  // ----- what a simple command runs

  // Code the command runs from text: read as commands of their own, with the command's input.
  void run_code(SimpleCommand& c, std::string_view code, const Vars& vars, int depth,
                const Stdin& in) {
    c.inline_code.push_back(read(code, vars, depth + 1, in));
  }
  void run_code_word(SimpleCommand& c, const Word& w, const Vars& vars, int depth,
                     const Stdin& in) {
    // Code that holds an unknown part could be anything, so it is not read even in part.
    if (!w.literal) {
      unresolved_ = true;
      return;
    }
    run_code(c, w.text, vars, depth, in);
  }

  // Code a program reads from its standard input.
  void stdin_code(SimpleCommand& c, const Stdin& in, bool shell, const Vars& vars, int depth) {
    const Redirect* input = nullptr;
    for (const Redirect& r : c.redirects) {
      // The last redirection wins, as in the shell.
      if (reads_input(r)) input = &r;
    }
    if (input != nullptr) {
      switch (input->kind) {
        case RedirectKind::HereString:
        case RedirectKind::HereDoc:
          if (shell && (input->quoted || input->target.literal)) {
            // For "sh <<EOF" the body itself is the script. Other interpreters use languages that
            // are not read here, so they leave the command unresolved.
            run_code(c, input->target.text, vars, depth, Stdin{});
          } else {
            unresolved_ = true;
          }
          return;
        case RedirectKind::Input:
          // "sh < x.sh" runs the file just as "sh x.sh" does.
          run_file(c, input->target, shell, depth, Stdin{});
          return;
        default:
          unresolved_ = true;
          return;
      }
    }
    if (in.kind == StdinKind::Tool && !stdin_replaced_) return;  // the null device
    // In "echo ls | sh" the text from printed_text is read as commands of its own.
    if (shell && in.kind == StdinKind::Pipe && in.text) {
      run_code(c, *in.text, vars, depth, Stdin{});
      return;
    }
    unresolved_ = true;
  }

  // A script file the program runs: one the command itself wrote is read when the reading
  // knows what it holds and it is shell code; otherwise what it runs cannot be told.
  void run_file(SimpleCommand& c, const Word& file, bool shell, int depth, const Stdin& in) {
    if (!file.literal || file.glob || names_standard_input(file.text)) {
      unresolved_ = true;
      return;
    }
    // Looked up by last path component, the key note_written uses.
    auto it = written_.find(base_name(file.text));
    if (it == written_.end()) {
      if (any_unknown_write_) unresolved_ = true;
      return;  // a file of the workspace
    }
    const auto& content = it->second.content;
    if (!shell || !content || !shell_script_text(*content)) {
      unresolved_ = true;
      return;
    }
    // Starts without known variables, so a $NAME in the script counts as unknown instead of taking
    // the caller's value.
    run_code(c, *content, {}, depth, in);
  }

  void analyse_shell(SimpleCommand& c, std::size_t p, bool from_xargs, const Stdin& in,
                     const Stdin& effective, const Vars& vars, int depth) {
    // Scans the options to learn where the code comes from: an argument after -c, the standard
    // input, or a script file. Any word that is not literal among them ends the scan as
    // unresolved, because it could be -c itself.
    std::size_t i = p + 1;
    bool code_argument = false;
    bool from_stdin = false;
    for (; i < c.words.size(); ++i) {
      const Word& a = c.words[i];
      if (!a.literal) {
        unresolved_ = true;
        return;
      }
      const std::string& t = a.text;
      if (t == "--" || t == "-") {
        from_stdin = from_stdin || t == "-";
        ++i;
        break;
      }
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      if (t.starts_with("--")) {
        // The file named after these two options is a value and must not be taken for the script.
        if (t == "--rcfile" || t == "--init-file") ++i;
        continue;
      }
      // Options may be written together, so each letter counts. In "bash -euo pipefail -c ls" the
      // o skips pipefail, -c sets code_argument, and i ends at ls, which is then read as code.
      for (std::size_t k = 1; k < t.size(); ++k) {
        if (t[k] == 'c') code_argument = true;
        if (t[k] == 's') from_stdin = true;
        if (t[k] == 'o' || t[k] == 'O') ++i;
      }
    }
    if (code_argument) {
      if (i < c.words.size()) {
        // The new shell does not see variables that were not exported, so none are passed on.
        run_code_word(c, c.words[i], {}, depth, effective);
      } else {
        unresolved_ = true;  // the code comes from xargs's input, or nothing runs
      }
      return;
    }
    if (from_xargs) {
      unresolved_ = true;  // the script or its options come from the input
      return;
    }
    if (from_stdin || i >= c.words.size()) {
      // Neither code nor a script is named, so the shell reads its commands from the input.
      stdin_code(c, in, true, vars, depth);
      return;
    }
    run_file(c, c.words[i], true, depth, effective);
  }

  void analyse_interpreter(SimpleCommand& c, std::size_t p, const Interpreter& it, bool from_xargs,
                           const Stdin& in, const Stdin& effective, const Vars& vars, int depth) {
    // The special names come first, each with its own rules; the loop at the end handles the rest
    // through the table. Code in another language is never read: it either leaves the command
    // unresolved or is a file of the workspace that passes.
    const std::string& name = c.program.name;
    if (from_xargs) {
      unresolved_ = true;  // its code or script comes from the input
      return;
    }
    if (name == "eval") {
      std::string code;
      for (std::size_t i = p + 1; i < c.words.size(); ++i) {
        if (!c.words[i].literal) {
          unresolved_ = true;
          return;
        }
        // eval joins its arguments with spaces before it runs them. It runs in the same shell, so
        // the known variables are handed on.
        code += (i > p + 1 ? " " : "") + c.words[i].text;
      }
      run_code(c, code, vars, depth, effective);
      return;
    }
    if (name == "source" || name == ".") {
      if (p + 1 < c.words.size()) run_file(c, c.words[p + 1], true, depth, effective);
      return;
    }
    if (name == "iex" || name == "invoke-expression") {
      if (p + 1 < c.words.size()) {
        unresolved_ = true;
      } else {
        stdin_code(c, in, false, vars, depth);
      }
      return;
    }
    if (name == "pwsh" || name == "powershell") {
      // Anything but -File with a script (or a script alone) is code given inline.
      for (std::size_t i = p + 1; i < c.words.size(); ++i) {
        // PowerShell ignores the case of option names, so they are compared in lower case.
        const std::string a = base::ascii_lower(c.words[i].text);
        if (!c.words[i].literal) {
          unresolved_ = true;
          return;
        }
        if (a == "-f" || a == "-file" || a == "/file") {
          if (i + 1 < c.words.size()) run_file(c, c.words[i + 1], false, depth, effective);
          return;
        }
        if (a.starts_with('-') || a.starts_with('/')) {
          // Options may be shortened there, so a prefix is tested. This also catches other options
          // that begin with c or e, which then count as unresolved.
          if (a.starts_with("-c") || a.starts_with("/c") || a.starts_with("-e") ||
              a.starts_with("/e")) {
            unresolved_ = true;
            return;
          }
          continue;
        }
        if (a.ends_with(".ps1")) {
          run_file(c, c.words[i], false, depth, effective);
        } else {
          unresolved_ = true;
        }
        return;
      }
      stdin_code(c, in, false, vars, depth);
      return;
    }
    std::size_t i = p + 1;
    if (name == "deno" || name == "bun") {
      // Subcommands: deno eval CODE, deno run FILE, bun run FILE.
      if (i < c.words.size() && in_list(it.inline_options, c.words[i].text)) {
        unresolved_ = true;
        return;
      }
      // Steps over the subcommand, so that the file after it is seen as the script.
      if (i < c.words.size() && (c.words[i].text == "run" || c.words[i].text == "x")) ++i;
    }
    for (; i < c.words.size(); ++i) {
      const Word& a = c.words[i];
      if (!a.literal) {
        unresolved_ = true;
        return;
      }
      const std::string& t = a.text;
      if (t == "-") {
        stdin_code(c, in, false, vars, depth);
        return;
      }
      if (t == "--") {
        ++i;
        break;
      }
      if (t.size() < 2 || t[0] != '-') break;
      // Cuts --eval=CODE down to --eval, which makes both ways of writing it match the same table
      // entry.
      const std::string key = t.substr(0, t.find('='));
      if (in_list(it.inline_options, key)) {
        unresolved_ = true;
        return;
      }
      // The search starts past the dash, and an empty cluster_inline finds nothing. Long options
      // are left out because their letters are no cluster.
      if (!t.starts_with("--") && t.find_first_of(it.cluster_inline, 1) != std::string::npos) {
        unresolved_ = true;  // -ne, -lpe, -Bc: code follows inline
        return;
      }
      // A value attached with "=" is part of this word, so the next word is skipped only when
      // there is none.
      if (in_list(it.with_value, key) && t.find('=') == std::string::npos) {
        if (key == "-m" && interpreter_family(name) == "python") return;  // an installed module
        ++i;
      }
    }
    if (i >= c.words.size()) {
      stdin_code(c, in, false, vars, depth);
      return;
    }
    // Passes shell as false: a file the command itself wrote leaves it unresolved, even when its
    // content is known.
    run_file(c, c.words[i], false, depth, effective);
  }

  // awk's program is the first argument after its options, unless -f names a file.
  void analyse_awk(const SimpleCommand& c, std::size_t p) {
    // Set once the program text has come from -f or -e; the first plain argument is then a data
    // file and not a program.
    bool from_file = false;
    std::size_t i = p + 1;
    for (; i < c.words.size(); ++i) {
      const std::string& t = c.words[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (t.size() < 2 || t[0] != '-') break;
      if (t == "-f" || t.starts_with("--file")) {
        from_file = true;
        if (t == "-f") ++i;
      } else if (t == "-e" || t == "--source") {
        if (i + 1 < c.words.size() && awk_runs_commands(c.words[i + 1].text)) unresolved_ = true;
        from_file = true;
        ++i;
      } else if (t == "-v" || t == "-F") {
        // The values of -v and -F are separate words and must not be taken for the program.
        ++i;
      }
    }
    if (!from_file && i < c.words.size() && awk_runs_commands(c.words[i].text)) {
      unresolved_ = true;
    }
  }

  void analyse_sed(const SimpleCommand& c, std::size_t p) {
    // sed accepts options after file names, so once a script has been given the scan goes on past
    // plain words to find further -e options.
    bool script_given = false;
    std::size_t i = p + 1;
    for (; i < c.words.size(); ++i) {
      const std::string& t = c.words[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (t.size() < 2 || t[0] != '-') {
        if (script_given) continue;  // the files
        break;
      }
      if (t == "-e" || t == "--expression") {
        if (i + 1 < c.words.size() && sed_runs_commands(c.words[i + 1].text)) unresolved_ = true;
        script_given = true;
        ++i;
      } else if (t.starts_with("--expression=")) {
        // 13 is the length of "--expression=".
        if (sed_runs_commands(std::string_view(t).substr(13))) unresolved_ = true;
        script_given = true;
      } else if (t.starts_with("-e")) {
        if (sed_runs_commands(std::string_view(t).substr(2))) unresolved_ = true;
        script_given = true;
      } else if (t == "-f" || t == "--file" || t == "-l" || t == "--line-length") {
        // -l and --line-length take a number as their value but give no script.
        script_given = script_given || t == "-f" || t == "--file";
        ++i;
      } else if (t.starts_with("-f") || t.starts_with("--file=")) {
        script_given = true;
      }
    }
    // Without -e or -f the loop stopped at the first plain word, which is the script.
    if (!script_given && i < c.words.size() && sed_runs_commands(c.words[i].text)) {
      unresolved_ = true;
    }
  }

  // find's actions, watch -x and xargs-free wrappers start commands given as words.
  std::shared_ptr<const List> started_command(std::vector<Word> words, const Vars& vars,
                                              int depth) {
    auto list = std::make_shared<List>();
    // A command started by find may itself be a find. That recursion runs through analyse and not
    // through read, so the depth has to be checked here as well.
    if (depth + 1 > kMaxDepth) {
      unresolved_ = true;
      return list;
    }
    SimpleCommand c;
    c.words = std::move(words);
    // No word counts as an assignment: these words go straight to the program starter without a
    // shell, where A=1 would be a program name.
    const std::vector<bool> assignment(c.words.size(), false);
    const Stdin unknown{StdinKind::Unknown, {}};
    const auto positions = analyse(c, assignment, vars, depth + 1, unknown, unknown);
    render(c, positions);
    Stage s;
    s.command = std::move(c);
    Pipeline p;
    p.stages.push_back(std::move(s));
    list->pipelines.push_back(std::move(p));
    return list;
  }

  // Code joined from words (watch, parallel): every word must be literal.
  std::optional<std::string> joined_code(const std::vector<Word>& w, std::size_t from,
                                         std::size_t to) {
    std::string code;
    for (std::size_t k = from; k < to; ++k) {
      // A single unknown word could change how the whole text is read, so the code is given up
      // altogether.
      if (!w[k].literal) {
        unresolved_ = true;
        return std::nullopt;
      }
      code += (k > from ? " " : "") + w[k].text;
    }
    return code;
  }

  // Finds what the command runs: its command positions (the first word past assignments, and
  // each command a wrapper starts), its program, and the code it runs from text.
  std::vector<std::size_t> analyse(SimpleCommand& c, const std::vector<bool>& assignment,
                                   const Vars& vars, int depth, const Stdin& in,
                                   const Stdin& effective) {
    // Walks through the wrappers to the program. In "sudo -u root timeout 5 bash -c ls" the
    // positions are 0, 3 and 5: -u takes root, timeout takes one positional word, and bash is no
    // wrapper, so it becomes the program and analyse_shell reads ls. render starts a new line at
    // each position.
    std::vector<std::size_t> positions;
    const auto& w = c.words;
    std::size_t i = 0;
    while (i < w.size() && assignment[i]) ++i;
    bool from_xargs = false;
    std::string replace;  // xargs -I: the text its input takes the place of
    bool shell_reads_input = false;
    while (i < w.size()) {
      positions.push_back(i);
      // A pattern as the command word is as unknown as a variable, since the files present decide
      // what it names.
      if (!w[i].literal || w[i].glob) {
        // The command word is an expansion: what runs cannot be told.
        unresolved_ = true;
        c.program = {"", i};
        return positions;
      }
      // With "xargs -I{} {} -v" the placeholder is the program, so the input decides what runs.
      if (from_xargs && !replace.empty() && w[i].text.find(replace) != std::string::npos) {
        unresolved_ = true;  // the command word comes from xargs's input
        c.program = {"", i};
        return positions;
      }
      const std::string name = program_name(w[i].text);
      const Wrapper* wrapper = find_wrapper(name);
      if (wrapper == nullptr) {
        c.program = {name, i};
        break;
      }
      ++i;
      // "command -v name" only looks the name up and runs nothing, so no program is recorded.
      if (name == "command" && i < w.size() && (w[i].text == "-v" || w[i].text == "-V")) {
        return positions;
      }
      if (name == "xargs") from_xargs = true;
      // A lone "-" is not an option and ends the loop.
      while (i < w.size() && w[i].text.size() > 1 && w[i].text[0] == '-') {
        if (!w[i].literal) {
          unresolved_ = true;
          return positions;
        }
        const std::string& opt = w[i].text;
        if (opt == "--") {
          ++i;
          break;
        }
        if ((name == "sudo" || name == "doas") &&
            (opt == "-s" || opt == "-i" || opt == "--shell" || opt == "--login")) {
          shell_reads_input = true;
        }
        if (name == "xargs") {
          // The placeholder may follow -I as the next word or be attached to it. -i without a
          // value means "{}".
          if (opt == "-I" && i + 1 < w.size()) replace = w[i + 1].text;
          if (opt.starts_with("-I") && opt.size() > 2) replace = opt.substr(2);
          if (opt.starts_with("-i") || opt == "--replace") {
            replace = opt.size() > 2 && opt[1] == 'i' ? opt.substr(2) : "{}";
          }
          if (opt.starts_with("--replace=")) replace = opt.substr(10);
        }
        if (name == "env" && (opt == "-S" || opt.starts_with("--split-string") ||
                              (opt.starts_with("-S") && opt.size() > 2))) {
          // env -S splits its value into the words of the command it starts.
          std::string value;
          if (opt == "-S" || opt == "--split-string") {
            if (i + 1 < w.size()) value = w[++i].text;
          } else {
            // Finds the end of the option name in both attached forms: past the S in -SVALUE and
            // past the "=" in --split-string=VALUE.
            value = opt.substr(opt.find_first_of("S=") + 1);
          }
          for (std::size_t k = i + 1; k < w.size(); ++k) value += " " + w[k].text;
          c.started.push_back(read(value, vars, depth + 1, effective));
          return positions;
        }
        if (name == "flock" && (opt == "-c" || opt == "--command")) {
          if (i + 2 < w.size()) run_code_word(c, w[i + 2], {}, depth, effective);
          return positions;
        }
        ++i;
        if (opt.find('=') == std::string::npos && in_list(wrapper->with_value, opt)) ++i;
      }
      // Here w[i] is the lock file, w[i + 1] the option and w[i + 2] the code that flock hands to
      // a shell.
      if (name == "flock" && i + 1 < w.size() &&
          (w[i + 1].text == "-c" || w[i + 1].text == "--command")) {
        if (i + 2 < w.size()) run_code_word(c, w[i + 2], {}, depth, effective);
        return positions;
      }
      for (int k = 0; k < wrapper->positionals && i < w.size(); ++k) ++i;
      if (wrapper->assignments) {
        // In "env A=1 make" the words of the form NAME=value are stepped over, so make is taken
        // for the command.
        while (i < w.size() && w[i].literal && w[i].text.find('=') != std::string::npos &&
               is_identifier(std::string_view(w[i].text).substr(0, w[i].text.find('=')))) {
          ++i;
        }
      }
      if (i >= w.size()) {
        if (shell_reads_input) {
          // Names a shell as the program although none was written, pointing at the last word, so
          // that users of c.program see that one runs.
          c.program = {"sh", w.size() - 1};
          stdin_code(c, in, true, vars, depth);
        } else if (name == "exec") {
          // exec with redirections alone changes the shell's own input for what follows.
          for (const Redirect& r : c.redirects) stdin_replaced_ = stdin_replaced_ || reads_input(r);
        }
        return positions;
      }
    }
    // Holds for a command of assignments or redirections alone.
    if (c.program.word == std::string::npos) return positions;
    const std::size_t p = c.program.word;
    const std::string& name = c.program.name;
    if (is_shell(name)) {
      analyse_shell(c, p, from_xargs, in, effective, vars, depth);
    } else if (const Interpreter* it = find_interpreter(name)) {
      analyse_interpreter(c, p, *it, from_xargs, in, effective, vars, depth);
    } else if (is_awk(name)) {
      analyse_awk(c, p);
    } else if (is_sed(name)) {
      analyse_sed(c, p);
    } else if (name == "find") {
      for (std::size_t k = p + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
        std::vector<Word> action;
        // Takes the words up to ";" or "+", which end the action. One find may hold several
        // actions, and the outer loop picks up each of them.
        for (++k; k < w.size() && w[k].text != ";" && w[k].text != "+"; ++k) {
          action.push_back(w[k]);
        }
        if (!action.empty()) c.started.push_back(started_command(std::move(action), vars, depth));
      }
    } else if (name == "watch") {
      std::size_t k = p + 1;
      bool direct = false;
      for (; k < w.size() && w[k].text.starts_with("-"); ++k) {
        const std::string& t = w[k].text;
        direct = direct || t == "-x" || t == "--exec";
        if (t == "-n" || t == "--interval") ++k;
      }
      if (k >= w.size()) return positions;
      // With -x the words start the program directly; otherwise watch hands the joined text to a
      // shell, so it is read as code.
      if (direct) {
        c.started.push_back(
            started_command({w.begin() + static_cast<std::ptrdiff_t>(k), w.end()}, vars, depth));
      } else if (auto code = joined_code(w, k, w.size())) {
        run_code(c, *code, vars, depth, effective);
      }
    } else if (name == "su" || name == "runuser" || name == "script") {
      for (std::size_t k = p + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "-c" || t == "--command" || t == "--session-command") {
          // The code runs in a shell started for another user, so no known variables are passed
          // on.
          if (k + 1 < w.size()) run_code_word(c, w[k + 1], {}, depth, effective);
          ++k;
        } else if (t.starts_with("--command=")) {
          run_code(c, std::string_view(t).substr(10), {}, depth, effective);
        }
      }
    } else if (name == "trap") {
      std::size_t k = p + 1;
      if (k < w.size() && w[k].text == "--") ++k;
      // A trap needs an action and at least one signal, so a single argument is no code. An action
      // that starts with "-" resets the trap and runs nothing.
      if (k + 1 < w.size() && !w[k].text.starts_with("-")) {
        run_code_word(c, w[k], vars, depth, effective);
      }
    } else if (name == "alias") {
      for (std::size_t k = p + 1; k < w.size(); ++k) {
        const std::size_t eq = w[k].text.find('=');
        if (eq == std::string::npos) continue;
        if (!w[k].literal) {
          unresolved_ = true;
          continue;
        }
        // The text of an alias is read where it is defined, so it is seen even if the alias is
        // used later under its own name.
        run_code(c, std::string_view(w[k].text).substr(eq + 1), vars, depth, effective);
      }
    } else if (name == "parallel") {
      // The words before ":::" are the command template; those after it are its arguments and are
      // not joined to the code.
      std::size_t end = p + 1;
      while (end < w.size() && w[end].text != ":::" && w[end].text != "::::") ++end;
      std::size_t k = p + 1;
      while (k < end && w[k].text.starts_with("-")) ++k;
      if (k >= end) {
        unresolved_ = true;  // the commands come from the input
      } else if (auto code = joined_code(w, k, end)) {
        run_code(c, *code, vars, depth, effective);
      }
    } else if ((name == "hash" && std::any_of(w.begin() + static_cast<std::ptrdiff_t>(p), w.end(),
                                              [](const Word& x) { return x.text == "-p"; })) ||
               (name == "enable" && std::any_of(w.begin() + static_cast<std::ptrdiff_t>(p), w.end(),
                                                [](const Word& x) { return x.text == "-f"; }))) {
      unresolved_ = true;  // a name that will run another program, or a loaded builtin
    } else if (name == "tee") {
      for (std::size_t k = p + 1; k < w.size(); ++k) {
        if (!w[k].text.starts_with("-")) {
          // tee writes its input to each file, so the content is known exactly when the text in
          // the pipe is.
          note_written(w[k], in.kind == StdinKind::Pipe ? in.text : std::nullopt);
        }
      }
    }
    if (from_xargs && (is_interpreter(name) || name == "xargs")) unresolved_ = true;
    // A file the command itself wrote, run as a program.
    if (w[p].text.find('/') != std::string::npos && !is_interpreter(name) &&
        written_.contains(base_name(w[p].text))) {
      // shell is true here because the system may hand such a file to a shell; run_file checks its
      // "#!" line first. A name without a slash is searched in PATH, so it does not count as the
      // written file.
      run_file(c, w[p], true, depth, effective);
    }
    return positions;
  }

  // ----- the words the checks match

  static void append_word(std::string& out, std::string_view text) {
    // Makes a word unable to look like syntax in words_: control characters, line ends included,
    // become spaces, and operator characters become underscores, so "a;b" is shown as a_b. Bytes
    // of UTF-8 text pass unchanged.
    for (char ch : text) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7f) {
        out += ' ';
      } else if (std::string_view(";&|()`{}!<>").find(ch) != std::string_view::npos) {
        out += '_';
      } else {
        out += ch;
      }
    }
  }

  // Writes one line for each command position, so "sudo rm x" becomes the lines "sudo" and "rm x",
  // and a check tied to the start of a line meets each program there. Leading assignments stand on
  // a line before the first position.
  void render(const SimpleCommand& c, const std::vector<std::size_t>& positions) {
    if (!words_.empty()) words_ += '\n';
    std::size_t next = 0;
    bool first_on_line = true;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      if (next < positions.size() && positions[next] == i) {
        if (i > 0) words_ += '\n';
        ++next;
        first_on_line = true;
      }
      if (!first_on_line) words_ += ' ';
      first_on_line = false;
      append_word(words_, c.words[i].text);
      if (c.words[i].glob) {
        // The possible names follow the pattern as written, as extra words of the same line.
        for (const std::string& alt : sensitive_renderings(c.words[i], dotglob_)) {
          words_ += ' ';
          append_word(words_, alt);
        }
      }
    }
    // `< file` alone (as in $(<file)) reads the file.
    if (c.words.empty() && std::any_of(c.redirects.begin(), c.redirects.end(), reads_input)) {
      words_ += "cat";
      first_on_line = false;
    }
    for (const Redirect& r : c.redirects) {
      if (r.kind == RedirectKind::HereDoc) continue;  // data, or read as code where it is code
      if (!first_on_line) words_ += ' ';
      first_on_line = false;
      // The operators are written directly and not through append_word, so in words_ a real
      // redirection differs from a "<" or ">" that stood in a quoted word.
      words_ += r.kind == RedirectKind::Output       ? "> "
                : r.kind == RedirectKind::HereString ? "<<< "
                : r.kind == RedirectKind::Duplicate  ? ">& "
                                                     : "< ";
      append_word(words_, r.target.text);
    }
  }

  std::unordered_map<std::string, int> counts_;
  bool ifs_touched_;
  bool dotglob_;
  std::size_t budget_;
  // Only ever set to true, so one unknown part anywhere marks the whole command.
  bool unresolved_ = false;
  // Set by exec with an input redirection. From then on a shell without other input no longer
  // reads the null device.
  bool stdin_replaced_ = false;
  bool any_unknown_write_ = false;
  // The input that substitutions read. walk_command sets it for its own words and puts the old
  // value back.
  Stdin sub_stdin_;
  std::map<std::string, Written, std::less<>> written_;
  // All rendered lines so far, from every nesting level. expand also reads back its tail to show a
  // substitution inside a word.
  std::string words_;
};

}  // namespace

std::string_view base_name(std::string_view path) {
  // Accepts both kinds of slash. A path that ends in a slash gives an empty name.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_shell(std::string_view name) {
  // Expects a name in the form program_name gives; the comparison is exact.
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool is_interpreter(std::string_view name) {
  return is_shell(name) || find_interpreter(name) != nullptr;
}

bool is_downloader(std::string_view name) {
  return std::find(kDownloaders.begin(), kDownloaders.end(), name) != kDownloaders.end();
}

std::optional<std::size_t> script_argument(const SimpleCommand& c) {
  // For "python3 -W ignore x.py" the result is 3, the index of x.py. It gives nothing when no
  // program was found, when an option hands over code inline, or when no plain word follows.
  const Program& p = c.program;
  if (p.word == std::string::npos) return std::nullopt;
  for (std::size_t i = p.word + 1; i < c.words.size(); ++i) {
    const std::string& a = c.words[i].text;
    if (a == "--") return i + 1 < c.words.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    // A lone "-" is returned as the script, which then stands for the standard input.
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

std::vector<const Word*> SimpleCommand::inputs() const {
  // The pointers refer to this command's own redirections and are valid only while it is neither
  // changed nor destroyed. Copied descriptors are left out because they name no file.
  std::vector<const Word*> out;
  for (const Redirect& r : redirects) {
    if (r.kind == RedirectKind::Input || r.kind == RedirectKind::HereString ||
        r.kind == RedirectKind::HereDoc) {
      out.push_back(&r.target);
    }
  }
  return out;
}

std::vector<const Word*> SimpleCommand::outputs() const {
  // The pointers have the same lifetime as those of inputs().
  std::vector<const Word*> out;
  for (const Redirect& r : redirects) {
    if (r.kind == RedirectKind::Output) out.push_back(&r.target);
  }
  return out;
}

}  // namespace shell

namespace {

ShellReading read_uncached(std::string_view command) {
  shell::Reader reader(command);
  // Must run before take_words and unresolved(), which only report what this call has gathered.
  // The default Stdin stands for the input the tool gives the command.
  const auto list = reader.read(command, {}, 0, shell::Stdin{});
  ShellReading out;
  out.words = reader.take_words();
  out.runs_downloaded_code = shell::list_runs_downloaded_code(*list);
  // Code fetched from the network is code the reading cannot see either.
  out.unresolved = reader.unresolved() || out.runs_downloaded_code;
  return out;
}

}  // namespace

std::shared_ptr<const ShellReading> read_shell_command(std::string_view command) {
  // The gate, the hard blocks and the assessment each read the same command in turn.
  static std::mutex mutex;
  // Remembers one command only. The function-local statics are shared by all threads, so they are
  // touched only while the lock is held.
  static std::string last_command;
  static std::shared_ptr<const ShellReading> last;
  {
    std::lock_guard lock(mutex);
    if (last && last_command == command) return last;
  }
  // The reading is made without the lock, so a long command does not hold up other threads. Two
  // threads may then read the same text twice; the later one replaces the entry, and a caller's
  // shared_ptr keeps its own reading alive.
  auto reading = std::make_shared<const ShellReading>(read_uncached(command));
  std::lock_guard lock(mutex);
  last_command = std::string(command);
  last = reading;
  return reading;
}

}  // namespace orvik::agent::engine
