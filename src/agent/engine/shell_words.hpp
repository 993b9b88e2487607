#pragma once
// How the command checks read a shell command: as the shell splits it into words, never as raw
// text. Quotes and backslashes are removed, variables the command itself fixes are followed,
// brace expansions are expanded, and code handed over as text (`sh -c`, `eval`, a here-document
// or a literal echo piped into a shell, aliases and traps) is read as commands of its own. What
// the reading cannot follow is said, never guessed: a command word that is an expansion, code
// from a stream or an expansion, interpreters given code inline (`python3 -c`, `node -e`, awk
// programs that run commands) and scripts the command writes and then runs leave the command
// unresolved, and an unresolved command is asked about in every mode.
//
// The hard blocks, the risk classes and the downloaded-code check match the words this reading
// yields. The structures below are shared by the reader and the downloaded-code check.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::agent::engine {

struct ShellReading {
  // Every command the text starts, one per line: the words of each command position (a
  // command, and each command that a wrapper, a find action or xargs starts) joined by single
  // spaces, followed by its redirections; substitutions and code handed over as text are read
  // as commands of their own. Inside a word, white space and control characters read as a
  // space and the shell's operator characters as "_", so quoted text never starts a command.
  std::string words;
  // The reading cannot tell what the command runs.
  bool unresolved = false;
  // The command runs bytes it fetches from the network as code.
  bool runs_downloaded_code = false;
};

// Never fails; shared by concurrent callers (the last reading is kept for the next checks of
// the same command).
std::shared_ptr<const ShellReading> read_shell_command(std::string_view command);

namespace shell {

struct List;

// One word after expansion.
struct Word {
  std::string text;  // quotes and escapes removed, followed variables substituted
  // No expansion is left in it that the reading cannot resolve (an unknown variable, a
  // substitution, an arithmetic or process substitution, a complex parameter expansion).
  bool literal = true;
  // The word holds a file-name pattern (an unquoted *, ? or [...]); `pattern` is the word with
  // its quoted pattern characters escaped by a backslash.
  bool glob = false;
  std::string pattern;
  // The commands of its substitutions, read.
  std::vector<std::shared_ptr<const List>> subs;
};

enum class RedirectKind : std::uint8_t { Input, Output, Duplicate, HereDoc, HereString };

struct Redirect {
  RedirectKind kind = RedirectKind::Input;
  int fd = 0;   // the descriptor it applies to: as written, else 0 for input and 1 for output
  Word target;  // the file, the here-string's word or the here-document's body
  bool quoted = false;  // a here-document whose delimiter was quoted: its body is not expanded
};

// What a simple command starts, once assignments, reserved words and wrappers are passed.
struct Program {
  std::string name;                      // its last path component, lower-cased, without ".exe"
  std::size_t word = std::string::npos;  // index of its word; npos when nothing runs
};

struct SimpleCommand {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  // The words of a compound command's head (a for list, a case word, [[ … ]]): data, no program.
  bool header = false;
  Program program;
  // Shell code the command runs from text it holds: `sh -c`, eval, a here-document fed to a
  // shell, alias values, traps, watch, su -c.
  std::vector<std::shared_ptr<const List>> inline_code;
  // The commands of find's actions and of env -S.
  std::vector<std::shared_ptr<const List>> started;

  std::vector<const Word*> inputs() const;   // targets of <, here-strings and here-documents
  std::vector<const Word*> outputs() const;  // targets of >, >>, >| and &>
};

struct Stage;
struct Pipeline {
  std::vector<Stage> stages;
  bool background = false;
};
struct List {
  std::vector<Pipeline> pipelines;
};

struct Stage {
  std::optional<SimpleCommand> command;
  List group;  // when `command` is empty: a subshell, a brace group or a compound command
  std::vector<Redirect> redirects;  // of the group
};

// Interpreters and downloaders, as the checks name them.
bool is_interpreter(std::string_view name);
bool is_shell(std::string_view name);
bool is_downloader(std::string_view name);
// The last path component of a word.
std::string_view base_name(std::string_view path);
// The first argument that names a script file, for an interpreter: past its options (and the
// values of those that take one). Nothing when the code is given inline or read from input.
std::optional<std::size_t> script_argument(const SimpleCommand& c);

// Whether the read command runs fetched bytes as code.
bool list_runs_downloaded_code(const List& list);

}  // namespace shell

}  // namespace orvik::agent::engine
