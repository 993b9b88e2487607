// Whether a shell command runs bytes it fetches from the network as code, judged on the
// command's shell-word reading (shell_words.hpp): each simple command is reduced to the program
// it really starts, past assignments, wrappers and any folder in front of the name. Three
// forms run fetched code:
//   - a download piped, directly or through other stages, into an interpreter;
//   - an interpreter (or a command word) whose arguments or redirections hold a substitution
//     that downloads: `bash <(curl …)`, `. <(wget …)`, `eval "$(curl …)"`, `$(curl …)`;
//   - a file that a download wrote, run later in the same command: by an interpreter as its
//     script, or as the program itself (`curl -o i.sh … && sh i.sh`, `wget …/x && ./x`).
// What the reading cannot follow errs towards asking: a false alarm costs one question.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/risk.hpp"
#include "agent/engine/shell_words.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace shell {

namespace {

using base::ascii_lower;

bool list_downloads(const List& list);

bool word_downloads(const Word& w) {
  return std::any_of(w.subs.begin(), w.subs.end(),
                     [](const auto& sub) { return list_downloads(*sub); });
}

bool command_downloads(const SimpleCommand& c) {
  if (is_downloader(c.program.name)) return true;
  for (const Word& w : c.words) {
    if (word_downloads(w)) return true;
  }
  for (const Redirect& r : c.redirects) {
    if (word_downloads(r.target)) return true;
  }
  for (const auto* lists : {&c.inline_code, &c.started}) {
    for (const auto& l : *lists) {
      if (list_downloads(*l)) return true;
    }
  }
  return false;
}

bool stage_downloads(const Stage& s) {
  return s.command ? command_downloads(*s.command) : list_downloads(s.group);
}

bool list_downloads(const List& list) {
  for (const Pipeline& p : list.pipelines) {
    for (const Stage& s : p.stages) {
      if (stage_downloads(s)) return true;
    }
  }
  return false;
}

bool stage_interprets(const Stage& s) {
  if (s.command) return is_interpreter(s.command->program.name);
  for (const Pipeline& p : s.group.pipelines) {
    for (const Stage& inner : p.stages) {
      if (stage_interprets(inner)) return true;
    }
  }
  return false;
}

struct Scan {
  std::vector<std::string> downloaded;  // base names of files that a download wrote
  bool found = false;
};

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
void note_downloaded_files(const SimpleCommand& c, Scan& scan) {
  auto add = [&](std::string_view path) {
    if (!path.empty() && path != "-") scan.downloaded.emplace_back(base_name(path));
  };
  for (const Word* w : c.outputs()) add(w->text);
  const std::string& name = c.program.name;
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
  for (std::size_t i = c.program.word + 1; i < c.words.size(); ++i) {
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
bool runs_downloaded_file(const SimpleCommand& c, const Scan& scan) {
  const Program& p = c.program;
  if (scan.downloaded.empty() || p.word == std::string::npos) return false;
  const std::string& program = c.words[p.word].text;
  if (program.find('/') != std::string::npos && names_downloaded(scan, program)) return true;
  if (!is_interpreter(p.name)) return false;
  for (const Word* w : c.inputs()) {
    if (names_downloaded(scan, w->text)) return true;
  }
  const auto script = script_argument(c);
  return script && names_downloaded(scan, c.words[*script].text);
}

void scan_list(const List& list, Scan& scan);

// Lists of the command's own (code it runs from text, commands it starts, substitutions): each
// read with what was downloaded so far.
void scan_inner(const List& list, Scan& scan) {
  if (scan.found) return;
  Scan inner;
  inner.downloaded = scan.downloaded;
  scan_list(list, inner);
  scan.found = inner.found;
}

void scan_command(const SimpleCommand& c, Scan& scan) {
  const Program& p = c.program;
  if (runs_downloaded_file(c, scan)) scan.found = true;
  // An interpreter fed a download through a substitution, or a download's output run as the
  // command itself.
  const bool interprets = is_interpreter(p.name);
  for (std::size_t i = 0; i < c.words.size() && !scan.found; ++i) {
    const bool program_word = i == p.word;
    const bool argument = p.word != std::string::npos && i > p.word;
    if ((program_word || (interprets && argument)) && word_downloads(c.words[i])) {
      scan.found = true;
    }
  }
  for (const auto& code : c.inline_code) scan_inner(*code, scan);
  for (const auto& started : c.started) scan_inner(*started, scan);
  if (interprets) {
    for (const Word* w : c.inputs()) {
      if (word_downloads(*w)) scan.found = true;
    }
  }
  if (is_downloader(p.name)) note_downloaded_files(c, scan);
  // Substitutions are commands of their own, with their own pipelines.
  for (const Word& w : c.words) {
    for (const auto& sub : w.subs) scan_inner(*sub, scan);
  }
  for (const Redirect& r : c.redirects) {
    for (const auto& sub : r.target.subs) scan_inner(*sub, scan);
  }
}

void scan_list(const List& list, Scan& scan) {
  for (const Pipeline& pipeline : list.pipelines) {
    bool fed_by_download = false;
    for (std::size_t i = 0; i < pipeline.stages.size() && !scan.found; ++i) {
      const Stage& s = pipeline.stages[i];
      if (i > 0 && fed_by_download && stage_interprets(s)) scan.found = true;
      if (stage_downloads(s)) fed_by_download = true;
      if (s.command) {
        scan_command(*s.command, scan);
        // `curl … | tee i.sh`: the files tee writes hold the download too.
        const SimpleCommand& c = *s.command;
        if (fed_by_download && c.program.name == "tee") {
          for (std::size_t w = c.program.word + 1; w < c.words.size(); ++w) {
            const std::string& a = c.words[w].text;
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

bool list_runs_downloaded_code(const List& list) {
  Scan scan;
  scan_list(list, scan);
  return scan.found;
}

}  // namespace shell

bool runs_downloaded_code(std::string_view command) {
  return read_shell_command(command)->runs_downloaded_code;
}

}  // namespace orvik::agent::engine
