#include "workspace.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "addresses.h"
#include "dravhost/database.h"
#include "exit_codes.h"
#include "input/open_binary.h"
#include "loaders/image_writer.h"
#include "window_output.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using wb::store::StoreResult;

// stat(2) itself: the open of a database needs nothing else of
// std::filesystem, whose first call costs more than the stat (its path
// parsing, its code).
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDatabaseFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         wb::store::ProbeDatabase(path).ok();
}

// A chunk of the database found damaged when first used: what the command
// did so far rests on the rest of the database, so the output window's text
// is kept, and the command ends as an open of a damaged database would,
// before anything is saved.
void EndOnDamage(const std::string& error) {
  WindowOutput::FlushBeforeSignal(SIGTERM);
  std::fflush(stdout);
  std::fprintf(stderr, "dravlen: %s\n", error.c_str());
  std::exit(kExitInput);
}

}  // namespace

void AddOpenOptions(CLI::App& app, OpenArgs& args, bool binary_required) {
  auto* binary =
      app.add_option("binary", args.binary,
                     "The program to open: ELF32, PE32, raw with --base, or its database file")
          ->type_name("FILE");
  if (binary_required) binary->required();
  app.add_option("--db", args.db, "The database file (default: BINARY.dravdb beside the binary)")
      ->type_name("FILE");
  app.add_option("--base", args.base, "Load address of a raw binary (hex)")->type_name("ADDR");
  app.add_flag("--raw", args.force_raw,
               "Load the file as raw bytes even if it looks like ELF or PE");
  app.add_flag("--full-check", args.full_check,
               "Hash the binary and check every part of its database when opening them (by "
               "default a binary whose size, times and inode are unchanged is taken as it was, "
               "and each part of the database is checked when first used)");
}

void AddWaitOption(CLI::App& app, OpenArgs& args) {
  app.add_flag("--wait", args.wait,
               "When another dravlen process is using the database, wait for it to end");
}

OpenOutcome OpenWorkspace(const OpenArgs& args, Workspace* workspace) {
  OpenOutcome outcome;
  auto fail = [&](int code, std::string error) {
    outcome.code = code;
    outcome.error = std::move(error);
    return outcome;
  };
  std::optional<uint32_t> base;
  if (!args.base.empty() && !(base = ParseAddress(args.base))) {
    return fail(kExitUsage, fmt::format("--base {}: not a hexadecimal address", args.base));
  }

  workspace->binary = args.binary;
  workspace->db_path = args.db;
  if (args.db.empty()) {
    if (IsDatabaseFile(args.binary)) {
      workspace->db_path = args.binary;
    } else {
      workspace->db_path = wb::store::DefaultDatabasePath(args.binary);
    }
  }

  // Neither a database nor a binary to make one from: the load below says
  // why, and no lock file is left beside a file that does not exist (should
  // the binary appear meanwhile, it is locked and loaded as usual).
  if (args.lock && !Exists(workspace->db_path) && !Exists(args.binary)) {
    if (wb::OpenedBinary opened = wb::LoadBinary(args.binary, base, args.force_raw); !opened.ok) {
      return fail(kExitInput, opened.error);
    }
  }
  // Before anything is read: what another process is about to save would
  // otherwise be overwritten by this one's save, or this one's by its.
  if (args.lock) {
    std::string error;
    if (!workspace->lock.Acquire(workspace->db_path, args.wait, &error)) {
      return fail(kExitInput, error);
    }
  }

  std::error_code ec;
  StoreResult loaded;
  if (Exists(workspace->db_path)) {
    wb::store::SetDamageHandler(EndOnDamage);
    loaded = wb::store::LoadDatabase(
        workspace->db_path, &workspace->project,
        args.full_check ? wb::store::Check::AtOpen : wb::store::Check::WhenUsed, args.lock);
  }
  if (loaded.status == wb::store::StoreStatus::NotFound) {
    // What a first save that was killed or ran out of disk left: nothing in
    // it, and the next save replaces it.
    outcome.warnings.push_back(workspace->db_path +
                               ": the database file is empty (a first save was interrupted); the "
                               "binary is loaded afresh");
  } else if (Exists(workspace->db_path)) {
    if (!loaded.ok()) return fail(kExitInput, loaded.error);
    workspace->from_database = true;
    wb::store::InputIdentity current;
    std::string error;
    if (workspace->db_path == args.binary) {
      // Opened by its database: the input is where it was, or beside it. A
      // path saved relative to another folder may name some other file, so
      // a place whose file is not the input does not end the search.
      const wb::store::InputIdentity& saved = workspace->project.input;
      const std::string beside = (fs::path(args.binary).parent_path() / saved.name).string();
      std::string found;
      for (const std::string& place : {saved.path, beside}) {
        wb::store::InputIdentity identity;
        if (!fs::is_regular_file(place, ec) ||
            !wb::store::RecogniseFile(place, saved, args.full_check, &identity, nullptr))
          continue;
        // The first file found stands unless a later one is the input itself.
        const bool same = wb::store::CheckInput(saved, identity).empty();
        if (found.empty() || same) {
          found = place;
          current = identity;
        }
        if (same) break;
      }
      if (found.empty()) {
        return fail(kExitInput, fmt::format("{}: cannot find its input file {} (neither at {} nor "
                                            "beside the database)",
                                            args.binary, saved.name, saved.path));
      }
      workspace->binary = found;
    } else if (!wb::store::RecogniseFile(workspace->binary, workspace->project.input,
                                         args.full_check, &current, &error)) {
      return fail(kExitInput, error);
    }
    const std::string changed = wb::store::CheckInput(workspace->project.input, current);
    if (!changed.empty() && workspace->project.input.name != current.name) {
      // Not a changed input but the database of another binary: removing it,
      // as the message below suggests, would throw away that binary's work.
      return fail(kExitInput,
                  fmt::format("{} was made for {}, not for {}; name another database with --db",
                              workspace->db_path, workspace->project.input.name, current.name));
    }
    if (!changed.empty()) {
      return fail(kExitInput, fmt::format("{}; remove {} or name another with --db", changed,
                                          workspace->db_path));
    }
    // The same bytes, hashed again (touched, copied back, or a stamp taken
    // too soon after a change): the next save keeps the file's new stamp.
    workspace->project.input.stamp = current.stamp;
    // The way a binary is loaded is fixed when its database is made; a
    // different one asked for now would silently not happen. (--base alone
    // does not make an ELF or PE file raw, then or now.)
    const wb::store::Project& project = workspace->project;
    const bool raw = project.format == "raw";
    if ((raw && base && project.raw_base != base) || (args.force_raw && !raw)) {
      const std::string made = project.raw_base
                                   ? fmt::format("as raw bytes at 0x{:X}", *project.raw_base)
                                   : "as " + project.format;
      return fail(kExitUsage,
                  fmt::format("{} was made loading {} {}; name another database with --db to "
                              "load it {}",
                              workspace->db_path, current.name, made,
                              base ? fmt::format("at 0x{:X}", *base) : std::string("as raw")));
    }
    return outcome;
  }

  wb::OpenedBinary opened = wb::LoadBinary(args.binary, base, args.force_raw);
  if (!opened.ok) return fail(kExitInput, opened.error);
  outcome.warnings.insert(outcome.warnings.end(), opened.warnings.begin(), opened.warnings.end());
  std::string error;
  if (!wb::store::DescribeInput(args.binary, opened.image, &workspace->project, &error)) {
    return fail(kExitInput, error);
  }
  // The file's bytes move into the database rather than being copied.
  if (!wb::FillDatabase(std::move(opened.image), &error)) {
    return fail(kExitInput, fmt::format("cannot open {}: {}", args.binary, error));
  }
  return outcome;
}

bool SaveWorkspace(const Workspace& workspace, std::string* error) {
  // A leftover empty database that the save replaces was already reported
  // when the workspace was opened, so saved.warning is not repeated.
  const StoreResult saved = wb::store::SaveDatabase(workspace.db_path, workspace.project);
  if (!saved.ok()) *error = saved.error;
  return saved.ok();
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

std::string OwnFileProblem(const Workspace& workspace, const std::string& output,
                           bool input_allowed) {
  auto same = [&](const std::string& own) {
    if (SameFile(output, own)) return true;
    // A database not saved yet has no file to compare with: its name must
    // stay free all the same.
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(output, ec), ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(fs::absolute(own, ec), ec);
    return !ec && a == b;
  };
  if (!input_allowed && same(workspace.binary)) {
    return fmt::format("{} is the input file; choose another file", output);
  }
  if (same(workspace.db_path))
    return fmt::format("{} is the database file; choose another file", output);
  // The lock file tells other processes that the database is in use; written
  // over, it would stop doing so.
  if (same(wb::store::DatabaseLock::LockPath(workspace.db_path)))
    return fmt::format("{} is the database's lock file; choose another file", output);
  const auto ends_with = [&](const std::string& suffix) {
    return output.size() >= suffix.size() &&
           output.compare(output.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  const std::string suffix = wb::store::DefaultDatabasePath("");  // ".dravdb"
  const std::string lock_suffix = wb::store::DatabaseLock::LockPath(suffix);
  if (ends_with(lock_suffix)) {
    return fmt::format("{} would be taken for the lock file of {}; choose another file", output,
                       output.substr(0, output.size() - lock_suffix.size() + suffix.size()));
  }
  if (ends_with(suffix)) {
    return fmt::format("{} would be taken for the database of {}; choose another file", output,
                       output.substr(0, output.size() - suffix.size()));
  }
  return {};
}

bool SaveImageOf(const Workspace& workspace, const std::string& output, bool overwrite_input,
                 std::string* error) {
  // The file layout comes from the input itself; the bytes from the database.
  const wb::store::Project& project = workspace.project;
  const wb::LoadResult layout =
      wb::LoadImageFile(workspace.binary, project.raw_base, project.format == "raw");
  if (!layout.ok) {
    *error = layout.error;
    return false;
  }
  const auto byte_at = [](uint32_t ea) -> std::optional<uint8_t> {
    if (!(get_flags_ex(ea, 0) & FF_IVL)) return std::nullopt;
    return get_byte(ea);
  };
  return wb::SaveImage(workspace.binary, layout.image, byte_at, output, error, overwrite_input);
}

ea_t DefaultCursor() {
  if (!dravhost::EntryPoints().empty()) return dravhost::EntryPoints().front();
  if (!dravhost::Segments().empty()) return dravhost::Segments().front().start;
  return 0;
}

}  // namespace cli
