/*
 * Turns the CLI11 app's definitions into a bash completion script, a zsh completion function and a
 * roff manual page, and adds the hidden subcommands that print them. Commands walks the app once
 * into plain CommandInfo records, top level first, leaving out every option and subcommand whose
 * group is empty, which is how CLI11 hides them. The three writers read only those records, plus
 * the app's description and footer for the page. Each writer escapes text for its target: single
 * quotes for shell words, brackets and colons for zsh specs, and backslashes, hyphens and leading
 * dots for roff. RunShellFiles must run after parsing, since it asks which subcommand was parsed.
 */
#include "shell_files.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "standard_output.h"

namespace cli {
namespace {

// What the three writers need of one option or subcommand.
struct OptionInfo {
  std::vector<std::string> names;  // "-o", "--output"
  // False for flags. Only an option with a value gets its type word in the page and a file,
  // directory or value completion.
  bool takes_value = false;
  // Set when CLI11 accepts more than one item; the zsh writer then prefixes the spec with * so the
  // option may recur.
  bool repeatable = false;
  std::string type;  // "FILE", "DIR", "START:END", ...
  std::string help;  // on one line
};

struct CommandInfo {
  std::string name;  // empty for the top level
  std::string help;
  std::vector<OptionInfo> options;
  // The page puts these after the command name in each subcommand's synopsis.
  std::vector<std::string> positionals;  // their type names, in order
};

// Help texts break their lines for --help; here they run on.
std::string OneLine(const std::string& text) {
  // A newline becomes one space unless the text so far is empty or already ends in a space, so
  // "a\nb" and "a \nb" both give "a b", and a trailing newline leaves a trailing space.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// AddShellFileCommands puts its own two subcommands in the empty group, so they never appear in
// the files they print.
bool Hidden(const CLI::App* app) {
  return app->get_group().empty();
}

CommandInfo Describe(const CLI::App& app, const std::string& name) {
  CommandInfo info;
  info.name = name;
  info.help = OneLine(app.get_description());
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;  // hidden
    // A positional is shown by its type name, or by its own name when it has none, so a positional
    // of type BINARY gives "BINARY".
    if (!option->nonpositional()) {
      info.positionals.push_back(option->get_type_name().empty() ? option->get_name(true)
                                                                 : option->get_type_name());
      continue;
    }
    OptionInfo o;
    // Short names get one dash and long names two, short ones first, e.g. {"-o", "--output"}.
    for (const std::string& s : option->get_snames()) o.names.push_back("-" + s);
    for (const std::string& l : option->get_lnames()) o.names.push_back("--" + l);
    o.takes_value = option->get_expected_max() > 0;  // flags expect none
    o.repeatable = option->get_items_expected_max() > 1;
    o.type = option->get_type_name();
    o.help = OneLine(option->get_description());
    info.options.push_back(std::move(o));
  }
  return info;
}

// The top level first, then every visible subcommand in the order of --help.
std::vector<CommandInfo> Commands(const CLI::App& app) {
  // commands[0] is always the top level; the three writers rely on this and start at index 1 for
  // subcommands.
  std::vector<CommandInfo> commands = {Describe(app, "")};
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !Hidden(a); })) {
    commands.push_back(Describe(*sub, sub->get_name()));
  }
  return commands;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  // Words are separated by single spaces with none in front; an empty list gives "".
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Inside a single-quoted shell word.
std::string SingleQuoted(const std::string& text) {
  std::string out;
  // Each quote closes the quoted word, adds an escaped quote and reopens it, so it's becomes
  // it'\''s; the caller supplies the outer quotes.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// A zsh _arguments description ("[...]") or message (after ":"), escaped
// for the option's argument word; that word is then single-quoted whole.
std::string ZshText(const std::string& text, bool in_brackets) {
  std::string out;
  for (char c : text) {
    // Inside brackets only [ and ] are escaped, in a message only the colon, and a backslash
    // always, so help "a[b]" becomes "a\[b\]".
    if ((in_brackets && (c == '[' || c == ']')) || (!in_brackets && c == ':') || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// roff: a backslash is \e, a hyphen in an option is \-, and a line must not
// start with a control character.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Every hyphen becomes \-, those in help text as well as in option names.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // \& is a zero-width escape that keeps roff from reading a leading dot or quote as a request;
  // only the start of the whole text is checked.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string RoffOptions(const std::vector<OptionInfo>& options) {
  std::string out;
  for (const OptionInfo& o : options) {
    std::string names;
    for (const std::string& n : o.names) names += (names.empty() ? "" : ", ") + Roff(n);
    // .TP makes a tagged paragraph: the names in bold as the tag and the help indented below; an
    // option with a value adds its type in italics, as in "-o, --output FILE".
    out += ".TP\n\\fB" + names + "\\fR";
    if (o.takes_value) out += " \\fI" + Roff(o.type) + "\\fR";
    out += "\n" + Roff(o.help) + "\n";
  }
  return out;
}

}  // namespace

std::string BashCompletion(const CLI::App& app) {
  const std::vector<CommandInfo> commands = Commands(app);
  std::vector<std::string> names;
  // Only subcommands go into the script's list of command words, since index 0 is the top level.
  for (size_t i = 1; i < commands.size(); ++i) names.push_back(commands[i].name);
  // This is an fmt format string, so the shell's own braces are doubled and only the single {}
  // takes Join(names). The script treats the first earlier word found in that list as the
  // subcommand.
  std::string out = fmt::format(
      "# bash completion for dravlen, written by \"dravlen completion bash\" from its own\n"
      "# options. Install as share/bash-completion/completions/dravlen, or source it.\n"
      "_dravlen() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
      "  local commands='{}'\n"
      "  local command='' i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \" $commands \" in *\" ${{COMP_WORDS[i]}} \"*) command=${{COMP_WORDS[i]}}; "
      "break ;; esac\n"
      "  done\n"
      "  # options: all names; files, dirs, values: the options that take one\n"
      "  local options files dirs values\n"
      "  case $command in\n",
      Join(names));
  for (const CommandInfo& c : commands) {
    std::vector<std::string> options, files, dirs, values;
    for (const OptionInfo& o : c.options) {
      options.insert(options.end(), o.names.begin(), o.names.end());
      if (!o.takes_value) continue;
      // Value-taking options are sorted by type: FILE completes file names, DIR directory names,
      // and any other type completes nothing; flags go only into the options list.
      auto& kind = o.type == "FILE" ? files : o.type == "DIR" ? dirs : values;
      kind.insert(kind.end(), o.names.begin(), o.names.end());
    }
    // One case arm per command; the top level's empty name is written as '' so its arm matches
    // when no subcommand word was found.
    out += fmt::format("    {})\n      options='{}'\n      files='{}' dirs='{}' values='{}' ;;\n",
                       c.name.empty() ? "''" : c.name, Join(options), Join(files), Join(dirs),
                       Join(values));
  }
  // After the case: a word right after a value-taking option completes by that option's kind;
  // otherwise a word starting with - completes from option names, before a subcommand both
  // subcommand names and files are offered, and after one only files.
  out +=
      "  esac\n"
      "  case \" $files \" in *\" $prev \"*) COMPREPLY=($(compgen -f -- \"$cur\")); return ;; "
      "esac\n"
      "  case \" $dirs \" in *\" $prev \"*) COMPREPLY=($(compgen -d -- \"$cur\")); return ;; esac\n"
      "  case \" $values \" in *\" $prev \"*) COMPREPLY=(); return ;; esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "  elif [[ -z $command ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\") $(compgen -f -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -o filenames -F _dravlen dravlen\n";
  return out;
}

std::string ZshCompletion(const CLI::App& app) {
  const std::vector<CommandInfo> commands = Commands(app);
  std::string out =
      "#compdef dravlen\n"
      "# zsh completion for dravlen, written by \"dravlen completion zsh\" from its own\n"
      "# options. Install as share/zsh/site-functions/_dravlen.\n"
      "_dravlen() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  std::string names;
  for (size_t i = 1; i < commands.size(); ++i) {
    // Each entry reads name:help, the form _describe takes, quoted whole.
    out += "    '" + SingleQuoted(commands[i].name + ":" + commands[i].help) + "'\n";
    // The names joined with | make a single zsh case pattern, such as (a|b), for finding the
    // subcommand among the earlier words.
    names += (names.empty() ? "" : "|") + commands[i].name;
  }
  // Subcommand names are offered only for the second word and only when it does not start with -;
  // other words fall through to the case arms.
  out += fmt::format(
      "  )\n"
      "  local command= word\n"
      "  for word in ${{words[2,CURRENT-1]}}; do\n"
      "    case $word in\n"
      "      ({}) command=$word; break ;;\n"
      "    esac\n"
      "  done\n"
      "  if [[ -z $command && $CURRENT -eq 2 && $words[CURRENT] != -* ]]; then\n"
      "    _describe -t commands 'dravlen command' commands\n"
      "  fi\n"
      "  case $command in\n",
      names);
  for (const CommandInfo& c : commands) {
    out += fmt::format("    ({})\n      _arguments -S", c.name.empty() ? "''" : c.name);
    for (const OptionInfo& o : c.options) {
      for (const std::string& n : o.names) {
        // A spec reads [*]name[help], plus :type:action for an option with a value, e.g. --db[the
        // database]:FILE:_files; each name of an option gets its own spec.
        std::string word = (o.repeatable ? "*" : "") + n + "[" + ZshText(o.help, true) + "]";
        if (o.takes_value) {
          // _files -/ limits completion to directories; other types get an empty action, so their
          // value is typed freely.
          const std::string action = o.type == "FILE"  ? "_files"
                                     : o.type == "DIR" ? "_files -/"
                                                       : "";
          word += ":" + ZshText(o.type, false) + ":" + action;
        }
        out += " \\\n        '" + SingleQuoted(word) + "'";
      }
    }
    // Every command's spec list ends with one that completes any further word as a file.
    out += " \\\n        '*:file:_files' ;;\n";
  }
  out +=
      "  esac\n"
      "}\n"
      "_dravlen \"$@\"\n";
  return out;
}

std::string ManPage(const CLI::App& app, const std::string& version) {
  const std::vector<CommandInfo> commands = Commands(app);
  // The description: its first lines say what the program is, its indented
  // lines how it is called, and what follows them more about it.
  std::string name_line, usage, more;
  std::string description = app.get_description();
  size_t at = 0;
  while (at < description.size()) {
    size_t end = description.find('\n', at);
    if (end == std::string::npos) end = description.size();
    const std::string line = description.substr(at, end - at);
    if (line.rfind("  ", 0) == 0) {
      usage += Roff(line.substr(2)) + "\n";
    } else {
      std::string& text = usage.empty() ? name_line : more;
      text += (text.empty() ? "" : " ") + line;
    }
    // A description ending in a newline stops the loop here, so no empty last line is added.
    at = end + 1;
  }
  // The program name with its colon and space (9 characters) is cut because the NAME line already
  // starts with the program name and \-.
  if (name_line.rfind("dravlen: ", 0) == 0) name_line.erase(0, 9);

  // .TH takes title, section 1, an empty date field, the version as source, and the manual's name.
  std::string out = ".TH DRAVLEN 1 \"\" \"" + Roff(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\ndravlen \\- " + Roff(name_line) + "\n";
  // .nf and .fi keep the usage lines as written, one per line; each was escaped on its own above.
  out += ".SH SYNOPSIS\n.nf\n" + usage + ".fi\n";
  if (!more.empty()) out += ".SH DESCRIPTION\n" + Roff(more) + "\n";
  out += ".SH OPTIONS\n" + RoffOptions(commands[0].options);
  out += ".SH COMMANDS\n";
  for (size_t i = 1; i < commands.size(); ++i) {
    const CommandInfo& c = commands[i];
    std::string synopsis = "dravlen " + c.name;
    for (const std::string& p : c.positionals) synopsis += " " + p;
    // The subsection title is quoted so its spaces stay in one argument, e.g. "x patches BINARY
    // [OPTIONS]".
    out += ".SS \"" + Roff(synopsis) + " [OPTIONS]\"\n" + Roff(c.help) + "\n";
    out += RoffOptions(c.options);
  }
  // The footer is joined into one line before escaping.
  out += ".SH \"EXIT STATUS\"\n" + Roff(OneLine(app.get_footer())) + "\n";
  out += ".SH \"SEE ALSO\"\nThe guide, docs/guide.md in the sources.\n";
  return out;
}

void AddShellFileCommands(CLI::App& app, ShellFileArgs& args) {
  args.completion =
      app.add_subcommand(std::string(kCompletionName), "Print a shell completion script");
  // The empty group hides the subcommand from --help and from Commands.
  args.completion->group("");
  args.completion->add_option("shell", args.shell, "bash or zsh")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh"}));
  args.man_page = app.add_subcommand(std::string(kManPageName), "Print the manual page (roff)");
  args.man_page->group("");
}

bool RunShellFiles(const CLI::App& app, const ShellFileArgs& args, const std::string& version) {
  // parsed() is true only for a subcommand given on this command line; completion is checked
  // before the man page, and false tells the caller to go on with its normal work.
  if (args.completion != nullptr && args.completion->parsed()) {
    WriteAndFlush(stdout, args.shell == "zsh" ? ZshCompletion(app) : BashCompletion(app));
    return true;
  }
  if (args.man_page != nullptr && args.man_page->parsed()) {
    WriteAndFlush(stdout, ManPage(app, version));
    return true;
  }
  return false;
}

}  // namespace cli
