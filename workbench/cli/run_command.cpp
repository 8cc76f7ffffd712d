#include "run_command.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "addresses.h"
#include "dravhost/database.h"
#include "exit_codes.h"
#include "files/output_file.h"
#include "input/open_binary.h"
#include "json_writer.h"
#include "plugin_host.h"
#include "rebuild_failure.h"
#include "run_report.h"
#include "run_rules.h"
#include "run_summary.h"
#include "store/patches.h"
#include "terminal_ui.h"
#include "verify/attribution.h"
#include "verify_command.h"
#include "workspace.h"

namespace cli {
namespace {

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "dravlen: %s\n", message.c_str());
  return code;
}

std::string PluginDir(const std::string& install_dir) {
  return (std::filesystem::path(install_dir) / "plugins").string();
}

int ListPlugins(const std::string& dir) {
  const PluginScan scan = ScanPlugins(dir);
  for (const std::string& error : scan.errors) std::fprintf(stderr, "dravlen: %s\n", error.c_str());
  if (scan.modules.empty()) return Fail(kExitPlugin, fmt::format("no plug-in module in {}", dir));
  for (const PluginInfo& info : scan.modules) {
    const std::string file = std::filesystem::path(info.path).filename().string();
    if (info.usable) {
      std::printf("%s\t%s\t%s\n", info.name.c_str(), info.hotkey.c_str(), file.c_str());
    } else {
      std::printf("?\t?\t%s (interface version %d, not usable)\n", file.c_str(), info.version);
    }
  }
  return kExitOk;
}

// What the run's own words and the form say about how it ended: the exit
// status, with the reason on standard error, and the outcome kept with the
// run in the database (empty for a run that ended normally).
struct Verdict {
  int code = kExitOk;
  std::string outcome;
};

Verdict Judge(const TerminalUi& ui, const std::string& rules) {
  const RunObserver& seen = ui.observer();
  const FormChoice choice = ReadFormChoice(ui.confirmed_answers());
  Verdict verdict;
  if (ui.cancel_answered()) {
    // The address the module was reading, within the range it was given.
    const ea_t start = choice.start.value_or(0);
    ea_t at = ui.cancelled_at();
    const bool in_range =
        choice.mode == FormChoice::Mode::Range && choice.end && at >= start && at <= *choice.end;
    if (!in_range) at = start;
    const uint64_t done = at - start;
    verdict.outcome =
        fmt::format("cancelled at {:X} after {} address{}", at, done, done == 1 ? "" : "es");
    std::fprintf(stderr, "%s\n", verdict.outcome.c_str());
    verdict.code = kExitCancelled;
    return verdict;
  }
  if (seen.internal_errors() > 0) {
    std::fprintf(stderr, "dravlen: the plug-in reported an internal error\n");
    verdict.code = kExitRunFailed;
  } else if (choice.mode == FormChoice::Mode::Rebuild && seen.result() == "failed") {
    std::fprintf(stderr, "dravlen: the rebuild failed: %s\n",
                 ExplainFailedRebuild(choice.start.value_or(0), choice.file_name).c_str());
    verdict.code = kExitRunFailed;
    // The module leaves the file as it found it; one that it had to create
    // is then empty and of no use.
    std::error_code ec;
    if (!choice.file_name.empty() && !ui.file_existed() &&
        std::filesystem::is_regular_file(choice.file_name, ec) &&
        std::filesystem::file_size(choice.file_name, ec) == 0) {
      std::filesystem::remove(choice.file_name, ec);
    }
  } else if (seen.rules_not_loaded() || seen.parsing_error()) {
    std::fprintf(stderr,
                 "dravlen: the rule file %s was not loaded; dravlen check-rules %s shows why\n",
                 rules.c_str(), rules.c_str());
    verdict.code = kExitRules;
  } else if (seen.syntax_errors() > 0) {
    std::fprintf(stderr, "dravlen: the run reported %llu syntax error%s in the rules\n",
                 static_cast<unsigned long long>(seen.syntax_errors()),
                 seen.syntax_errors() == 1 ? "" : "s");
    verdict.code = kExitRules;
  }
  return verdict;
}

}  // namespace

std::string InstallDir(const std::string& host_dir) {
  return host_dir.empty() ? DefaultInstallDir() : host_dir;
}

void AddRunOptions(CLI::App& app, RunArgs& args) {
  AddOpenOptions(app, args.open, false);
  AddWaitOption(app, args.open);
  app.add_option("--host-dir", args.host_dir,
                 "Installation folder holding plugins/ (default: the folder above bin/)")
      ->type_name("DIR");
  app.add_option("--plugin", args.plugin,
                 "The plug-in to run, by menu name, hot key or file name (default: the only one)");
  app.add_flag("--list-plugins", args.list_plugins, "List the plug-in modules and exit");
  app.add_option("--select", args.select,
                 "The selection, START:END (hex addresses or names, END excluded)")
      ->type_name("START:END");
  app.add_option("--cursor", args.cursor,
                 "The current address: hex, a name, NAME+OFFSET (default: the entry point)")
      ->type_name("ADDR");
  auto* answer =
      app.add_option("--answer", args.answers,
                     "Answer the form by control label: \"At range\", \"Debug-mode=on\",\n"
                     "\"Starting address=0x401000\", \"File name=out.txt\" (repeatable)")
          // One value per --answer, so that a file name after it stays the file.
          ->allow_extra_args(false)
          ->type_name("LABEL[=VALUE]");
  auto* cancel = app.add_flag("--cancel-form", args.cancel_form, "Cancel the plug-in's form");
  cancel->excludes(answer);
  app.add_flag("--batch", args.batch,
               "Never ask on the terminal: forms take the given answers and the module's values");
  auto* save = app.add_option("--save-image", args.save_image,
                              "After the run, write the bytes into a copy of the input file")
                   ->type_name("FILE");
  app.add_flag("--overwrite-input", args.overwrite_input,
               "Let --save-image write over the input file")
      ->needs(save);
  auto* no_save = app.add_flag("--no-save", args.no_save, "Do not write the database file");
  app.add_flag("--dry-run", args.dry_run,
               "Run, show the bytes the run changed on standard error, write nothing")
      ->excludes(save)
      ->excludes(no_save);
  app.add_option("--time-limit", args.time_limit,
                 "Press the plug-in's Cancel button after SECONDS of its run (a batch run\n"
                 "that might not end on its own); SIGTERM presses it too")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  app.add_flag("--verify{check}", args.verify,
               "After the run, check every patch it made by emulation and show a summary per\n"
               "pattern on standard error; --verify=revert also puts the original bytes back\n"
               "for every patch that diverged")
      ->type_name("[=revert]");
  app.add_option("--rules", args.rules,
                 "Run with this rule file instead of the installation's (checked first, as\n"
                 "check-rules does: errors stop the run, warnings are shown)")
      ->type_name("FILE");
  app.add_option("--only", args.only,
                 "Keep only these patterns of the rule file, and the groups they use")
      ->allow_extra_args(false)
      ->type_name("NAME[,NAME]");
  app.add_flag("--quiet", args.quiet,
               "Leave the \"Pattern ... found at ...\" lines out when the output window is a\n"
               "terminal; to a file or a pipe it is written byte for byte all the same");
  app.add_flag("--json", args.json,
               "Write the run's summary as one JSON document on standard output; the output\n"
               "window then goes to standard error");
}

int RunCommand(const RunArgs& args) {
  const std::string install_dir = InstallDir(args.host_dir);
  if (install_dir.empty()) {
    return Fail(kExitUsage, "cannot tell the installation folder; give --host-dir");
  }
  if (args.list_plugins) return ListPlugins(PluginDir(install_dir));
  if (args.open.binary.empty()) return Fail(kExitUsage, "no binary to open (see --help)");
  if (const std::string why = CheckVerifyMode(args.verify); !why.empty()) {
    return Fail(kExitUsage, why);
  }
  // The rule file is checked before anything else is done.
  RunRules rules;
  if (int code = rules.Prepare(install_dir, args.rules, SplitNames(args.only))) return code;

  Workspace workspace;
  OpenArgs open = args.open;
  open.lock = !args.no_save && !args.dry_run;
  const OpenOutcome opened = OpenWorkspace(open, &workspace);
  for (const std::string& warning : opened.warnings) {
    std::fprintf(stderr, "dravlen: %s: %s\n", args.open.binary.c_str(), warning.c_str());
  }
  if (opened.code != 0) return Fail(opened.code, opened.error);
  // Names are known once the database is open.
  std::optional<AddressRange> selection;
  std::optional<ea_t> cursor;
  std::string why;
  if (!args.select.empty() && args.select.find(':') == std::string::npos) {
    // A name or address alone stands for the range of the function it is in.
    const std::optional<ea_t> at = ResolveAddress(args.select, &why);
    if (!at) return Fail(kExitUsage, fmt::format("--select {}: {}", args.select, why));
    const std::optional<dravhost::Function> function = dravhost::FunctionAt(*at);
    if (!function) {
      return Fail(kExitUsage,
                  fmt::format("--select {}: one address is no range, and no function of the "
                              "database holds this one; give START:END",
                              args.select));
    }
    selection = AddressRange{function->start, function->end};
  } else if (!args.select.empty() && !(selection = ResolveRange(args.select, &why))) {
    return Fail(kExitUsage, fmt::format("--select {}: {}", args.select, why));
  }
  if (!args.cursor.empty() && !(cursor = ResolveAddress(args.cursor, &why))) {
    return Fail(kExitUsage, fmt::format("--cursor {}: {}", args.cursor, why));
  }
  // The module would take an address outside the database for one without
  // bytes and quietly find nothing there: most likely a digit is missing.
  if (selection && !wb::InDatabase(selection->start, selection->end)) {
    return Fail(kExitUsage, fmt::format("--select {}: no segment of {} is in this range",
                                        args.select, workspace.binary));
  }
  if (cursor && !wb::InDatabase(*cursor, *cursor + 1)) {
    return Fail(kExitUsage, fmt::format("--cursor {}: no segment of {} holds this address",
                                        args.cursor, workspace.binary));
  }
  const bool over_input = !args.save_image.empty() && SameFile(args.save_image, workspace.binary);
  if (over_input && !args.overwrite_input) {
    return Fail(kExitUsage, fmt::format("--save-image {} is the input file; add --overwrite-input "
                                        "to write over it",
                                        args.save_image));
  }
  if (!args.save_image.empty()) {
    if (const std::string why = OwnFileProblem(workspace, args.save_image, over_input);
        !why.empty()) {
      return Fail(kExitUsage, "--save-image " + why);
    }
  }
  // A place that cannot take the results is found before the run, not
  // after it, when the run's work would be lost with them.
  if (!args.dry_run) {
    for (const std::string& path : {args.no_save ? "" : workspace.db_path, args.save_image}) {
      if (path.empty()) continue;
      if (const std::string why = wb::files::OutputProblem(path); !why.empty()) {
        return Fail(kExitOutput, fmt::format("{}; nothing was run", why));
      }
    }
  }
  dravhost::SetInstallDir(rules.host_dir());

  const PluginScan scan = ScanPlugins(PluginDir(rules.host_dir()));
  const PluginChoice choice = ChoosePlugin(scan, args.plugin);
  if (!choice.module) {
    for (const std::string& error : scan.errors)
      std::fprintf(stderr, "dravlen: %s\n", error.c_str());
    return Fail(kExitPlugin,
                fmt::format("{} (plug-ins folder: {})", choice.error, PluginDir(install_dir)));
  }

  TerminalUiOptions ui_options;
  ui_options.selection = selection;
  ui_options.cursor = cursor ? *cursor : DefaultCursor();
  ui_options.answers = args.answers;
  ui_options.cancel_form = args.cancel_form;
  ui_options.interactive = !args.batch && isatty(STDIN_FILENO);
  ui_options.spinner = isatty(STDERR_FILENO);
  // With --json, standard output holds the document and nothing else.
  std::FILE* window = args.json ? stderr : stdout;
  ui_options.hide_found = args.quiet && isatty(fileno(window));
  // The module appends its listing to the file it is given: never to the
  // input or the database (nor through a link to them), never to a device.
  ui_options.check_file_name = [&workspace](const std::string& value) -> std::string {
    if (std::string why = OwnFileProblem(workspace, value); !why.empty()) return why;
    return wb::files::AppendProblem(value);
  };
  // As --cursor: an address outside the database has no bytes, and the
  // module would quietly find nothing there.
  ui_options.check_start = [&workspace](ea_t address) -> std::string {
    if (wb::InDatabase(address, address + 1)) return "";
    return fmt::format("no segment of {} holds this address", workspace.binary);
  };
  TerminalUi ui(ui_options, std::cin, window, stderr);
  TerminalUi::InstallInterruptHandler();
  if (args.time_limit > 0) TerminalUi::PressCancelAfter(args.time_limit);

  const wb::store::ByteSnapshot before = wb::store::TakeSnapshot();
  // Between the module and the terminal: which pattern wrote which bytes.
  wb::verify::PatternRecorder recorder(&ui);
  dravhost::SetUserInterface(&recorder);
  const PluginRun run = RunPlugin(choice.module->path);
  dravhost::SetUserInterface(nullptr);
  ui.FlushOutput();

  // A run that went wrong keeps nothing: the database file stays as it was.
  if (!ui.answer_error().empty()) return Fail(kExitUsage, ui.answer_error());
  if (run.outcome != RunOutcome::Ran) return Fail(kExitPlugin, run.error);
  // Otherwise what the run did is kept, whatever its words say of it.
  const Verdict verdict = Judge(ui, rules.shown_file());

  // The summary: after a range, or for --json after any run.
  const FormChoice form = ReadFormChoice(ui.confirmed_answers());
  const bool rules_loaded = !ui.observer().rules_not_loaded() && !ui.observer().parsing_error();
  const bool range_run = form.mode == FormChoice::Mode::Range && rules_loaded;
  const bool summarise = range_run || args.json;
  // The run's hits go into its record, not copied: the summary and the
  // verification read them there once the record is added.
  wb::store::HitList recorded = recorder.TakeHits();
  const wb::store::HitList* hits = nullptr;
  std::optional<RunSummary> summary;
  const VerifyTable table = [&](const std::vector<wb::verify::PatchResult>& results) {
    summary = SummariseRun(rules_loaded ? rules.PatternNames() : std::vector<std::string>{}, *hits,
                           &results);
    // The verification's table is the run's summary then: it counts the
    // same hits per pattern, and scripts read its columns; the bytes per
    // pattern are in --json.
    return wb::verify::FormatReport(results, wb::verify::Summarise(results, *hits));
  };
  auto verify = [&](int64_t id, const std::string& mode) {
    const int verified = VerifyRun(workspace.project, id, mode, summarise ? table : VerifyTable{});
    if (summarise && !summary) {
      summary = SummariseRun(rules_loaded ? rules.PatternNames() : std::vector<std::string>{},
                             *hits, nullptr);
      if (!args.json) {
        std::fprintf(stderr, "Summary per pattern of %s:\n%s", rules.shown_file().c_str(),
                     FormatRunSummary(*summary).c_str());
      }
    }
    return verified;
  };
  auto finish = [&](int code) {
    if (!args.json) return code;
    Json document;
    document["binary"] = workspace.binary;
    document["rules"] = rules.shown_file();
    const char* modes[] = {"none", "address", "range", "rebuild"};
    document["mode"] = modes[static_cast<int>(form.mode)];
    if (form.start) document["start"] = *form.start;
    if (form.mode == FormChoice::Mode::Range && form.end) document["end"] = *form.end;
    document["exit_status"] = code;
    if (!verdict.outcome.empty()) document["outcome"] = verdict.outcome;
    if (summary) {
      document["patterns"] = RunSummaryRowsJson(*summary);
      Json total = RunSummaryRowsJson(RunSummary{{summary->total}, {}, summary->verified, {}})[0];
      total.erase("pattern");
      document["total"] = std::move(total);
      if (summary->verified) {
        Json unverified = Json::array();
        for (const wb::verify::PatchResult& r : summary->results) {
          if (r.verdict == wb::verify::Verdict::Verified) continue;
          Json j;
          j["address"] = r.patch.start;
          j["bytes"] = r.patch.after.size();
          j["pattern"] = r.patch.pattern;
          j["verdict"] = wb::verify::VerdictName(r.verdict);
          j["detail"] = r.detail;
          unverified.push_back(std::move(j));
        }
        document["not_verified"] = std::move(unverified);
      }
    }
    WriteJson(stdout, document);
    return code;
  };

  if (args.dry_run) {
    const std::string changes =
        wb::store::DescribePatches(wb::store::ChangesSince(before), nullptr);
    std::fprintf(stderr, "Dry run, nothing written. Bytes this run changed:\n%s", changes.c_str());
    const int64_t id =
        wb::store::AddRun(&workspace.project, wb::store::NowUtc(), {},
                          wb::store::ChangedSince(before), verdict.outcome, std::move(recorded));
    hits = &workspace.project.runs.back().hits;
    const int verified = verify(id, args.verify.empty() ? "" : "check");
    return finish(verdict.code != kExitOk ? verdict.code : verified);
  }
  const int64_t id =
      wb::store::AddRun(&workspace.project, wb::store::NowUtc(), ui.confirmed_answers(),
                        wb::store::ChangedSince(before), verdict.outcome, std::move(recorded));
  hits = &workspace.project.runs.back().hits;
  // Diverging patches are put back before anything is saved.
  const int verified = verify(id, args.verify);

  std::string error;
  int code = verdict.code;
  if (!args.save_image.empty()) {
    if (!SaveImageOf(workspace, args.save_image, args.overwrite_input, &error)) {
      // The image is written by a rename, so a failure leaves the input as it
      // was: the run itself is still kept in the database below.
      code = Fail(kExitOutput, error);
    } else if (over_input &&
               !wb::store::IdentifyFile(workspace.binary, &workspace.project.input, &error)) {
      // The input now holds the run's bytes and the database must describe
      // it as it is; when it cannot be read back, the old description would
      // be wrong.
      return finish(Fail(kExitOutput, error));
    }
  }
  if (!args.no_save && !SaveWorkspace(workspace, &error)) return finish(Fail(kExitOutput, error));
  return finish(code != kExitOk ? code : verified);
}

}  // namespace cli
