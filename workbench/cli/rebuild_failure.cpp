#include "rebuild_failure.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cli {
namespace {

// The walk of the explanation stops after this many addresses: far more than
// a rebuild that could have succeeded walks, and still quick.
constexpr size_t kMaxExplained = 1u << 20;

// The instructions the rebuild walks through without making a node of them:
// jmp (E9, EB) and nop (90) are skipped, conditional jumps are branched on.
// A cycle made only of these never reaches an instruction that ends the walk.
bool IsSkipped(ea_t ea) {
  const uint8_t op = get_byte(ea);
  return op == 0xE9 || op == 0xEB || op == 0x90;
}

bool IsConditional(ea_t ea) {
  const uint8_t op = get_byte(ea);
  if (op == 0xE3 || (op & 0xF0) == 0x70) return true;
  return op == 0x0F && (get_byte(ea + 1) & 0xF0) == 0x80;
}

// Where the rebuild would go from ea: a skipped jump to its target (a nop to
// the next instruction), a conditional jump to its target and the next
// instruction, anything else along every code reference out of it.
std::vector<ea_t> Successors(ea_t ea) {
  std::vector<ea_t> out;
  if (IsSkipped(ea)) {
    const ea_t target = get_first_fcref_from(ea);
    const ea_t next = target != BADADDR ? target : get_first_cref_from(ea);
    if (next != BADADDR) out.push_back(next);
    return out;
  }
  for (ea_t to = get_first_cref_from(ea); to != BADADDR; to = get_next_cref_from(ea, to)) {
    out.push_back(to);
  }
  return out;
}

std::string Path(const std::vector<ea_t>& cycle) {
  std::string out;
  for (ea_t ea : cycle) out += fmt::format("{}{:X}", out.empty() ? "" : " -> ", ea);
  return out;
}

// A cycle among the skipped and conditional jumps reachable from start, from
// a depth-first walk that only steps from jump to jump; empty when none.
std::vector<ea_t> JumpCycle(ea_t start, ea_t* dead_end) {
  enum Colour : uint8_t { kOnPath = 1, kDone = 2 };
  std::unordered_map<ea_t, uint8_t> colour;
  std::unordered_set<ea_t> reached{start};
  std::vector<ea_t> pending{start};
  while (!pending.empty() && reached.size() < kMaxExplained) {
    const ea_t root = pending.back();
    pending.pop_back();
    const bool jump = IsSkipped(root) || IsConditional(root);
    for (ea_t next : Successors(root)) {
      if (reached.insert(next).second) pending.push_back(next);
    }
    if (!jump) continue;
    if (IsSkipped(root) && Successors(root).empty() && *dead_end == BADADDR) *dead_end = root;
    if (colour.count(root)) continue;
    // Depth-first over jumps only, with an explicit path.
    std::vector<std::pair<ea_t, std::vector<ea_t>>> path;
    colour[root] = kOnPath;
    path.push_back({root, Successors(root)});
    while (!path.empty()) {
      auto& [at, left] = path.back();
      if (left.empty()) {
        colour[at] = kDone;
        path.pop_back();
        continue;
      }
      const ea_t next = left.back();
      left.pop_back();
      if (!(IsSkipped(next) || IsConditional(next))) continue;
      auto [it, fresh] = colour.try_emplace(next, kOnPath);
      if (!fresh) {
        if (it->second != kOnPath) continue;
        std::vector<ea_t> cycle;
        size_t k = 0;
        while (path[k].first != next) ++k;
        for (; k < path.size(); ++k) cycle.push_back(path[k].first);
        cycle.push_back(next);
        return cycle;
      }
      path.push_back({next, Successors(next)});
    }
  }
  return {};
}

}  // namespace

std::string CannotWrite(const std::string& path) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!std::filesystem::is_directory(folder, ec)) {
    return fmt::format("{}: there is no folder {}", path, folder.string());
  }
  if (std::filesystem::exists(path, ec) ? access(path.c_str(), W_OK) != 0
                                        : access(folder.c_str(), W_OK) != 0) {
    return fmt::format("{}: {}", path, std::strerror(errno));
  }
  return "";
}

std::string ExplainFailedRebuild(ea_t start, const std::string& file) {
  if (file.empty()) return "no output file name was given (answer \"File name=FILE\")";
  if (std::string why = CannotWrite(file); !why.empty()) return "cannot write " + why;
  ea_t dead_end = BADADDR;
  const std::vector<ea_t> cycle = JumpCycle(start, &dead_end);
  if (!cycle.empty()) {
    return fmt::format(
        "the jumps {} go round in a cycle with no other instruction (reached from "
        "{:X})",
        Path(cycle), start);
  }
  if (dead_end != BADADDR) {
    return fmt::format("the jump at {:X} has no target in the database (reached from {:X})",
                       dead_end, start);
  }
  return fmt::format("the flow from {:X} has too many paths through its conditional jumps to walk",
                     start);
}

}  // namespace cli
