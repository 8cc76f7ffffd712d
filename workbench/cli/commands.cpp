/*
 * Runs the commands beside the run and registers them with CLI11 from one table, kCommands, which
 * pairs each name and help line with a run function and a lambda that adds its options.
 * AddCommands walks the table and gives each added subcommand the open options and the exit-code
 * footer. It returns a Command whose closure calls the run function with the shared CommandArgs,
 * so the closure is only meaningful after parsing has filled those args. Each run function opens
 * the workspace first (Open or OpenWithRange), reports a problem through Fail and returns its
 * nonzero code, and otherwise prints text or JSON to standard output. check-rules comes after the
 * table in both CommandNames and AddCommands, which keeps the two lists in the same order.
 */
#include "commands.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <cstdio>

#include "addresses.h"
#include "check_rules_command.h"
#include "dravhost/database.h"
#include "exit_codes.h"
#include "export/dif.h"
#include "export/graph.h"
#include "export/listing.h"
#include "export/xref_report.h"
#include "files/output_file.h"
#include "input/open_binary.h"
#include "json_reports.h"
#include "standard_output.h"
#include "store/patches.h"

namespace cli {
namespace {

// Prefixes the message with "dravlen: " on standard error and hands the code back, so a caller can
// write return Fail(...) in one statement.
int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "dravlen: %s\n", message.c_str());
  return code;
}

void Print(const std::string& text) {
  WriteAndFlush(stdout, text);
}

// Opens the workspace, or says why not; returns 0 when opened.
int Open(const CommandArgs& args, Workspace* workspace, bool will_save = false) {
  // The open options are copied so that lock is set only for commands that will save; read-only
  // commands open with lock false.
  OpenArgs open = args.open;
  open.lock = will_save;
  const OpenOutcome opened = OpenWorkspace(open, workspace);
  // Warnings do not stop the open; each is printed with the binary's name before the outcome is
  // checked, so they appear even when the open then fails.
  for (const std::string& warning : opened.warnings) {
    std::fprintf(stderr, "dravlen: %s: %s\n", args.open.binary.c_str(), warning.c_str());
  }
  // A nonzero outcome code becomes the command's exit status, with opened.error as the message.
  if (opened.code != 0) return Fail(opened.code, opened.error);
  return 0;
}

// An output file that would be written over the input or its database, or
// be taken for a database later: a slip of the keyboard should not cost the
// binary or the work on it.
int RefuseOwnFiles(const Workspace& workspace, const std::string& output) {
  // No -o given: there is no file to compare, so the check passes.
  if (output.empty()) return 0;
  // OwnFileProblem gives an empty string when the path is acceptable, else a reason, which is
  // reported as "-o " plus that reason.
  const std::string why = OwnFileProblem(workspace, output);
  return why.empty() ? 0 : Fail(kExitUsage, "-o " + why);
}

// --range, or the whole address space when it is not given; returns 0 when
// it is usable.
int ReadRange(const CommandArgs& args, AddressRange* range) {
  *range = AddressRange{0, BADADDR};
  // The whole-space default is already in *range, so returning here still leaves it filled.
  if (args.range.empty()) return 0;
  std::string why;
  const auto given = ResolveRange(args.range, &why);
  // ResolveRange returns nothing on failure and leaves the reason in why.
  if (!given) return Fail(kExitUsage, fmt::format("--range {}: {}", args.range, why));
  // A range that parses but touches no segment is a usage error, so a mistyped range is not taken
  // for an empty result.
  if (!wb::InDatabase(given->start, given->end)) {
    return Fail(kExitUsage,
                fmt::format("--range {}: no segment of the database is in this range", args.range));
  }
  *range = *given;
  return 0;
}

// The prelude of the commands that read a part of the database: opens the
// workspace and reads --range; returns 0 when both worked.
int OpenWithRange(const CommandArgs& args, Workspace* workspace, AddressRange* range,
                  bool will_save = false) {
  // --range may use names (see listing's help) and is checked against the database's segments, so
  // it is read only once the open has succeeded.
  if (int code = Open(args, workspace, will_save)) return code;
  return ReadRange(args, range);
}

// The address args.address names, which a segment of the open database
// must hold; returns 0 with it in *ea, else the exit code after the message.
int ReadHeldAddress(const CommandArgs& args, const Workspace& workspace, ea_t* ea) {
  std::string why;
  const auto address = ResolveAddress(args.address, &why);
  if (!address) return Fail(kExitUsage, fmt::format("{}: {}", args.address, why));
  // The address is tested as the one-byte range [a, a+1): for 401000 that is 401000:401001.
  if (!wb::InDatabase(*address, *address + 1)) {
    return Fail(kExitUsage, fmt::format("{}: no segment of {} holds this address", args.address,
                                        workspace.binary));
  }
  *ea = *address;
  return 0;
}

int Patches(const CommandArgs& args) {
  Workspace workspace;
  AddressRange range;
  if (int code = OpenWithRange(args, &workspace, &range)) return code;
  // Without --range the bounds are 0 and BADADDR, so every patch is listed.
  const auto patches = wb::store::ListPatches(range.start, range.end, &workspace.project);
  if (args.json) {
    WriteJson(stdout, PatchesJson(patches, workspace.project));
  } else {
    Print(wb::store::DescribePatches(patches, &workspace.project));
  }
  return kExitOk;
}

int Revert(const CommandArgs& args) {
  // With no scope, nothing is opened or locked; CLI11 already keeps --all and --range from both
  // being given.
  if (!args.all && args.range.empty()) {
    return Fail(kExitUsage, "revert: give --range START:END or --all");
  }
  Workspace workspace;
  AddressRange range;
  // Revert saves, so the open takes the lock.
  if (int code = OpenWithRange(args, &workspace, &range, /*will_save=*/true)) return code;
  // With --all the range stays the whole space and is not consulted.
  const size_t reverted =
      args.all ? wb::store::RevertAll() : wb::store::RevertRange(range.start, range.end);
  std::string error;
  // The count is printed only after the save worked; a failed save exits with kExitOutput and no
  // count.
  if (!SaveWorkspace(workspace, &error)) return Fail(kExitOutput, error);
  // One byte gives "Reverted 1 byte.", three give "Reverted 3 bytes.".
  Print(fmt::format("Reverted {} byte{}.\n", reverted, reverted == 1 ? "" : "s"));
  return kExitOk;
}

int ExportDif(const CommandArgs& args) {
  Workspace workspace;
  if (int code = Open(args, &workspace)) return code;
  // The default path is the binary's with .dif added (a.bin gives a.bin.dif), and it goes through
  // the same own-file check as a given -o.
  const std::string path = args.output.empty() ? workspace.binary + ".dif" : args.output;
  if (int code = RefuseOwnFiles(workspace, path)) return code;
  // A place that cannot take the file is an error whether or not there is
  // something to write; an empty .dif would apply as nothing and hide that
  // nothing was there.
  if (const std::string why = wb::files::OutputProblem(path); !why.empty()) {
    return Fail(kExitOutput, why);
  }
  // With no patches nothing is written and the exit is still kExitOk; this comes after the output
  // check, as the comment above explains.
  if (wb::store::ListPatches(0, BADADDR, &workspace.project).empty()) {
    Print(fmt::format("No patches: {} was not written.\n", path));
    return kExitOk;
  }
  std::vector<std::string> warnings;
  std::string error;
  const bool ok = wb::exporter::ExportDif(path, workspace.project, &warnings, &error);
  // Warnings are printed whether or not the export worked, before any error.
  for (const std::string& warning : warnings)
    std::fprintf(stderr, "dravlen: %s\n", warning.c_str());
  if (!ok) return Fail(kExitOutput, error);
  Print(fmt::format("Wrote {}\n", path));
  return kExitOk;
}

int ApplyDif(const CommandArgs& args) {
  Workspace workspace;
  // apply-dif saves the database, so it opens with the lock.
  if (int code = Open(args, &workspace, /*will_save=*/true)) return code;
  size_t applied = 0;
  std::string error;
  // A .dif that cannot be applied exits with kExitInput, a failed save with kExitOutput, so the
  // two causes are told apart.
  if (!wb::exporter::ApplyDifFile(args.dif, workspace.project, &applied, &error)) {
    return Fail(kExitInput, error);  // the error starts with the file's name
  }
  if (!SaveWorkspace(workspace, &error)) return Fail(kExitOutput, error);
  Print(fmt::format("Applied {} byte{} from {}\n", applied, applied == 1 ? "" : "s", args.dif));
  return kExitOk;
}

int SaveImage(const CommandArgs& args) {
  Workspace workspace;
  if (int code = Open(args, &workspace)) return code;
  // The input is tested first for a message that names --overwrite-input; OwnFileProblem then
  // receives the same flag.
  if (!args.overwrite_input && SameFile(args.output, workspace.binary)) {
    return Fail(
        kExitUsage,
        fmt::format("{} is the input file; add --overwrite-input to write over it", args.output));
  }
  if (std::string why = OwnFileProblem(workspace, args.output, args.overwrite_input);
      !why.empty()) {
    return Fail(kExitUsage, why);
  }
  std::string error;
  if (!SaveImageOf(workspace, args.output, args.overwrite_input, &error)) {
    return Fail(kExitOutput, error);
  }
  Print(fmt::format("Wrote {}\n", args.output));
  return kExitOk;
}

int Listing(const CommandArgs& args) {
  Workspace workspace;
  AddressRange range;
  if (int code = OpenWithRange(args, &workspace, &range)) return code;
  // The range is read before -o is checked, so a bad --range is reported first; nothing is written
  // until both checks pass.
  const wb::exporter::ListingRange listed{range.start, range.end};
  if (int code = RefuseOwnFiles(workspace, args.output)) return code;
  // Without -o the whole listing is rendered in memory and printed; with -o WriteListing writes
  // the file.
  if (args.output.empty()) {
    Print(wb::exporter::RenderListing(listed));
    return kExitOk;
  }
  std::string error;
  if (!wb::exporter::WriteListing(args.output, listed, &error)) return Fail(kExitOutput, error);
  return kExitOk;
}

int Graph(const CommandArgs& args) {
  Workspace workspace;
  if (int code = Open(args, &workspace)) return code;
  // Without an address the graph starts at DefaultCursor, which the help calls the entry point.
  ea_t start = DefaultCursor();
  if (!args.address.empty()) {
    if (int code = ReadHeldAddress(args, workspace, &start)) return code;
  }
  // A graph starts at an instruction; from anywhere else it would be empty.
  const flags_t flags = get_flags_ex(start, 0);
  // The start byte must hold a value (FF_IVL) and its class bits (MS_CLS) must equal FF_CODE; data
  // or an empty byte is refused, and the message says "the entry point" when no address was given.
  if (!(flags & FF_IVL) || (flags & MS_CLS) != FF_CODE) {
    return Fail(kExitUsage,
                fmt::format("{}: no instruction starts at {:X}; a graph starts at code",
                            args.address.empty() ? "the entry point" : args.address, start));
  }
  if (int code = RefuseOwnFiles(workspace, args.output)) return code;
  if (args.output.empty()) {
    // Only this printing path reports a cut at kMaxGraphBlocks; the cut graph is still printed as
    // DOT.
    bool truncated = false;
    const wb::exporter::FlowGraph graph = wb::exporter::BuildFlowGraph(start, &truncated);
    if (truncated) {
      std::fprintf(stderr, "dravlen: the graph was cut at %zu blocks\n",
                   wb::exporter::kMaxGraphBlocks);
    }
    // The graph's label is the start in uppercase hex, e.g. 401000.
    Print(wb::exporter::GraphToDot(graph, fmt::format("{:X}", start)));
    return kExitOk;
  }
  std::string error;
  // WriteGraph is given only the start and builds the graph itself.
  if (!wb::exporter::WriteGraph(args.output, start, &error)) return Fail(kExitOutput, error);
  return kExitOk;
}

int Xrefs(const CommandArgs& args) {
  Workspace workspace;
  if (int code = Open(args, &workspace)) return code;
  // BADADDR holds the place until ReadHeldAddress fills it; the address is a required positional,
  // so there is always text to resolve.
  ea_t address = BADADDR;
  if (int code = ReadHeldAddress(args, workspace, &address)) return code;
  if (args.json) {
    WriteJson(stdout, XrefsJson(address));
  } else {
    Print(wb::exporter::DescribeXrefs(address));
  }
  return kExitOk;
}

// One line per function of the table: start, end (excluded), name.
int Functions(const CommandArgs& args) {
  Workspace workspace;
  AddressRange range;
  if (int code = OpenWithRange(args, &workspace, &range)) return code;
  if (args.json) {
    WriteJson(stdout, FunctionsJson(range));
    return kExitOk;
  }
  std::string out;
  for (const auto& [start, end] : dravhost::Functions()) {
    // A function [start, end) is kept when it overlaps the range: with 401000:402000,
    // 400F00–401010 is kept and 402000–402100 is dropped.
    if (end <= range.start || start >= range.end) continue;
    // Start and end as eight uppercase hex digits, then the name.
    out += fmt::format("{:08X} {:08X} {}\n", start, end, dravhost::FunctionName(start));
  }
  Print(out);
  return kExitOk;
}

int Verify(const CommandArgs& args) {
  Workspace workspace;
  AddressRange range;
  if (int code = OpenWithRange(args, &workspace, &range)) return code;
  // --range replaces the verify range only when it was given; otherwise VerifyArgs keeps its own
  // value.
  VerifyArgs verify = args.verify;
  if (!args.range.empty()) verify.range = range;
  return VerifyDatabase(workspace, verify);
}

// Shared by four commands, each with its own help text for the option.
void AddRange(CLI::App& app, CommandArgs& args, const std::string& what) {
  app.add_option("--range", args.range, what)->type_name("START:END");
}

void AddJson(CLI::App& app, CommandArgs& args) {
  app.add_flag("--json", args.json,
               "Print one JSON document instead of the text (fields: see the guide)");
}

// One command beside the run: its name and help line, what runs it, and the
// options it takes besides the binary and the open options.
struct CommandEntry {
  const char* name;
  const char* description;
  // Called after parsing with the CommandArgs the options were bound to.
  int (*run)(const CommandArgs&);
  // Registers the subcommand's own options, binding them to fields of that same CommandArgs.
  void (*add_options)(CLI::App&, CommandArgs&);
};

// In the order of --help.
constexpr CommandEntry kCommands[] = {
    {"patches", "List the changed bytes, with the runs that changed them", Patches,
     [](CLI::App& app, CommandArgs& args) {
       AddRange(app, args, "Only the bytes in START:END (hex, END excluded)");
       AddJson(app, args);
     }},
    {"revert", "Put the original bytes back and save the database", Revert,
     [](CLI::App& app, CommandArgs& args) {
       AddRange(app, args, "The bytes to put back, START:END (hex, END excluded)");
       // Revert saves the database, so it takes the wait option for the lock, as apply-dif does.
       AddWaitOption(app, args.open);
       // get_option("--range") needs --range to exist already (CLI11 throws otherwise), so
       // AddRange has to come first.
       app.add_flag("--all", args.all, "Put back every changed byte")
           ->excludes(app.get_option("--range"));
     }},
    {"export-dif", "Write the changed bytes as a .dif file", ExportDif,
     [](CLI::App& app, CommandArgs& args) {
       app.add_option("-o,--output", args.output, "The .dif file (default: BINARY.dif)")
           ->type_name("FILE");
     }},
    {"apply-dif", "Apply a .dif file to the database and save it", ApplyDif,
     [](CLI::App& app, CommandArgs& args) {
       AddWaitOption(app, args.open);
       // CLI11 rejects a missing .dif file while parsing, before the database is opened.
       app.add_option("dif", args.dif, "The .dif file")->required()->check(CLI::ExistingFile);
     }},
    {"save-image", "Write the bytes into a copy of the input file", SaveImage,
     [](CLI::App& app, CommandArgs& args) {
       // A required positional, so SaveImage always has a path to check.
       app.add_option("output", args.output, "The file to write")->required();
       app.add_flag("--overwrite-input", args.overwrite_input, "Allow writing over the input");
     }},
    {"listing", "Print the database as a listing (or write it with -o)", Listing,
     [](CLI::App& app, CommandArgs& args) {
       AddRange(app, args, "Only the addresses in START:END (hex or names, END excluded)");
       app.add_option("-o,--output", args.output, "Write the listing to FILE")->type_name("FILE");
     }},
    {"functions", "List the functions: start, end (excluded) and name", Functions,
     [](CLI::App& app, CommandArgs& args) {
       AddRange(app, args, "Only the functions that overlap START:END (hex, END excluded)");
       AddJson(app, args);
     }},
    {"graph", "The control-flow graph from an address, as DOT (or SVG with -o)", Graph,
     [](CLI::App& app, CommandArgs& args) {
       app.add_option("address", args.address,
                      "Where the graph starts: hex, a name, or NAME+OFFSET (default: the entry "
                      "point)")
           ->type_name("ADDR");
       app.add_option("-o,--output", args.output, "Write to FILE; a name ending in .svg is drawn")
           ->type_name("FILE");
     }},
    {"xrefs", "List the references to and from an address", Xrefs,
     [](CLI::App& app, CommandArgs& args) {
       app.add_option("address", args.address, "The address: hex, a name, or NAME+OFFSET")
           ->type_name("ADDR")
           ->required();
       AddJson(app, args);
     }},
    {"verify", "Check the patches in the database by emulation", Verify,
     [](CLI::App& app, CommandArgs& args) {
       AddRange(app, args, "Only the patches that start in START:END (hex, END excluded)");
       // As with revert's --all, the excludes call needs --range to be added above it.
       app.add_option("--run", args.verify.run, "Only the patches that run N made")
           ->type_name("N")
           ->check(CLI::PositiveNumber)
           ->excludes(app.get_option("--range"));
       app.add_option("--seed", args.verify.seed, "The seed of the random states (default 1)");
       // States are limited to 1 through 100000 when the line is parsed.
       app.add_option("--states", args.verify.states, "Random states per patch (default 64)")
           ->check(CLI::Range(1, 100000));
     }},
};

}  // namespace

// Lists the names without building anything; PlanCommandLine compares the command line's words
// against these, so they must match what AddCommands adds.
std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandEntry& entry : kCommands) names.push_back(entry.name);
  names.push_back(kCheckRulesName);
  return names;
}

std::vector<Command> AddCommands(CLI::App& app, CommandArgs& args, std::string_view only) {
  std::vector<Command> commands;
  for (const CommandEntry& entry : kCommands) {
    // With only set, just that entry is added; a name outside the table adds none here.
    if (!only.empty() && only != entry.name) continue;
    CLI::App* sub = app.add_subcommand(entry.name, entry.description);
    AddOpenOptions(*sub, args.open, true);
    sub->footer(kExitCodesHelp);
    entry.add_options(*sub, args);
    // The closure holds args by reference, so args must outlive the returned commands; every
    // subcommand binds into the same args, and CommandLine allows at most one subcommand per
    // parse.
    commands.push_back({sub, [run = entry.run, &args] { return run(args); }});
  }
  // check-rules is built by its own function and is filtered by only the same way.
  if (only.empty() || only == kCheckRulesName) commands.push_back(AddCheckRulesCommand(app));
  return commands;
}

}  // namespace cli
