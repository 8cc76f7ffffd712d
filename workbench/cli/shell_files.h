// Shell completion (bash, zsh) and the manual page of dravlen, written from
// the command line's own definitions: every subcommand and option that the
// CLI11 app knows is in them, with its help text, so they cannot fall behind
// the program. The build runs "dravlen completion bash|zsh" and "dravlen
// man-page" (hidden commands) and installs what they print.
//
// Example: for a subcommand "patches" with the options --range START:END and
// --json, the bash script completes "dravlen pa" to "patches", "dravlen
// patches --r" to "--range", and after "--db" (type FILE) offers file names;
// the manual page gets a section "dravlen patches BINARY [OPTIONS]" listing
// both options with their help.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

// A script for bash's "complete": source it, or install it as
// share/bash-completion/completions/dravlen.
std::string BashCompletion(const CLI::App& app);

// A "#compdef dravlen" function for zsh: install it as
// share/zsh/site-functions/_dravlen.
std::string ZshCompletion(const CLI::App& app);

// The manual page in roff (man 7 man): share/man/man1/dravlen.1.
std::string ManPage(const CLI::App& app, const std::string& version);

// Adds the hidden subcommands "completion SHELL" and "man-page"; after
// parsing, RunShellFiles prints what was asked for and returns true, or
// returns false when neither was given (or neither was added).
inline constexpr std::string_view kCompletionName = "completion";
inline constexpr std::string_view kManPageName = "man-page";
struct ShellFileArgs {
  CLI::App* completion = nullptr;
  CLI::App* man_page = nullptr;
  std::string shell;
};
void AddShellFileCommands(CLI::App& app, ShellFileArgs& args);
bool RunShellFiles(const CLI::App& app, const ShellFileArgs& args, const std::string& version);

}  // namespace cli
