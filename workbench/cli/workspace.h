// The workspace of one command: the input binary and its database file.
//
// The database lives beside the input ("sample.elf" -> "sample.elf.dravdb")
// unless --db names another file. When it exists it is loaded, so work goes
// on where the last run left it; otherwise the binary is loaded and analysed
// afresh. A database file can also be named in place of the binary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "store/database_file.h"
#include "store/database_lock.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

struct OpenArgs {
  std::string binary;
  std::string db;    // empty: beside the binary
  std::string base;  // raw images: the load address (hex)
  bool force_raw = false;
  // Read and hash the input, and check every chunk of the database, when
  // opening them (--full-check), instead of trusting an unchanged file stamp
  // and checking each chunk when it is first used.
  bool full_check = false;
  // Commands that will write the database hold its lock from before it is
  // read; wait: for a lock another process holds, instead of failing.
  bool lock = false;
  bool wait = false;
};

// The binary (required), --db, --base, --raw and --full-check.
void AddOpenOptions(CLI::App& app, OpenArgs& args, bool binary_required);
// --wait, for the commands that write the database.
void AddWaitOption(CLI::App& app, OpenArgs& args);

struct Workspace {
  std::string binary;   // the input file
  std::string db_path;  // its database file
  bool from_database = false;
  wb::store::Project project;
  wb::store::DatabaseLock lock;  // held when OpenArgs::lock asked for it
};

struct OpenOutcome {
  int code = 0;  // exit status; 0 when opened
  std::string error;
  std::vector<std::string> warnings;  // parts of the binary the loader skipped
};

// Fills the kernel's database and the workspace. Nothing is written.
OpenOutcome OpenWorkspace(const OpenArgs& args, Workspace* workspace);

// Writes the database file; false with error set when it cannot.
bool SaveWorkspace(const Workspace& workspace, std::string* error);

// Whether two names lead to one file (through links, relative or not); false
// when either does not exist.
bool SameFile(const std::string& a, const std::string& b);

// Why a command must not write output for this workspace (empty: it may):
// it is the input file (unless input_allowed) or the database file, through
// any link, whether the database exists yet or not; or its name ends in
// ".dravdb", so that a later command would take it for the database of some
// binary. The text names output and ends in what to do instead.
std::string OwnFileProblem(const Workspace& workspace, const std::string& output,
                           bool input_allowed = false);

// Writes the bytes of the kernel's database into a copy of the input file
// at output (never over the input unless overwrite_input).
bool SaveImageOf(const Workspace& workspace, const std::string& output, bool overwrite_input,
                 std::string* error);

// Where the module starts when no --cursor is given: the first entry point,
// else the start of the first segment.
ea_t DefaultCursor();

}  // namespace cli
