// The control-flow graph from the database's cross-references.
//
// Worked example, from 401000:
//   401000 test eax, eax
//   401002 jz   401009        JumpCond 401009, Flow 401004
//   401004 inc  eax
//   401005 jmp  40100A        JumpNear 40100A
//   401009 dec  eax           Flow 40100A
//   40100A retn
// Reachable instructions: all six. Leaders: 401000 (start), 401009 (branch
// target), 401004 (after a branch), 40100A (jump target, and two references
// to it). Blocks: [401000, 401004), [401004, 401009), [401009, 40100A),
// [40100A, 40100B). Edges: 0->2 green (taken), 0->1 red (fall-through),
// 1->3 blue (jump), 2->3 blue (flow into the next block).
#include "export/graph.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include "dravhost/database.h"
#include "export/listing.h"
#include "files/output_file.h"

extern char** environ;

namespace wb::exporter {
namespace {

using dravhost::XrefKind;

bool IsCode(ea_t ea) {
  flags_t f = get_flags_ex(ea, 0);
  return (f & FF_IVL) && (f & MS_CLS) == FF_CODE;
}

// What the flow does after one instruction.
struct Successors {
  ea_t flow = BADADDR;    // the next instruction, when execution falls through
  ea_t jump = BADADDR;    // the target of an unconditional jump
  ea_t branch = BADADDR;  // the target of a conditional branch
  bool ends_block() const { return jump != BADADDR || branch != BADADDR || flow == BADADDR; }
};

// A call returns to the next instruction, so the flow goes on after it. The
// database keeps one reference per pair of addresses: for "call $+5" the call
// stands in for the flow, and the next instruction is reached through it.
Successors SuccessorsOf(ea_t ea) {
  Successors s;
  const ea_t next = get_item_end(ea);
  for (const dravhost::Xref& x : dravhost::XrefsFrom(ea)) {
    switch (x.kind) {
      case XrefKind::Flow:
        s.flow = x.to;
        break;
      case XrefKind::Call:
        if (x.to == next) s.flow = x.to;
        break;
      case XrefKind::JumpNear:
        if (s.jump == BADADDR) s.jump = x.to;
        break;
      case XrefKind::JumpCond:
        if (s.branch == BADADDR) s.branch = x.to;
        break;
      default:
        break;
    }
  }
  return s;
}

size_t CodeRefsTo(ea_t ea) {
  size_t n = 0;
  for (const dravhost::Xref& x : dravhost::XrefsTo(ea)) n += x.kind != XrefKind::DataRead;
  return n;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const char* EdgeColour(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::Taken:
      return "green";
    case EdgeKind::FallThrough:
      return "red";
    case EdgeKind::Jump:
    case EdgeKind::Flow:
      break;
  }
  return "blue";
}

std::string FindInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate += '/';
    candidate += program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return {};
}

}  // namespace

FlowGraph BuildFlowGraph(ea_t start, bool* truncated) {
  FlowGraph graph;
  if (truncated) *truncated = false;
  if (!IsCode(start)) return graph;

  // Every instruction reachable without following calls.
  std::map<ea_t, Successors> insns;
  std::set<ea_t> leaders = {start};
  std::vector<ea_t> work = {start};
  while (!work.empty()) {
    ea_t ea = work.back();
    work.pop_back();
    if (insns.count(ea) || !IsCode(ea)) continue;
    Successors s = SuccessorsOf(ea);
    insns[ea] = s;
    for (ea_t to : {s.branch, s.jump, s.flow}) {
      if (to != BADADDR && !insns.count(to)) work.push_back(to);
    }
    if (s.branch != BADADDR) leaders.insert(s.branch);
    if (s.jump != BADADDR) leaders.insert(s.jump);
    if (s.ends_block() && s.flow != BADADDR) leaders.insert(s.flow);
    if (CodeRefsTo(ea) > 1) leaders.insert(ea);
  }

  // Blocks: from each leader along the plain flow until a block ends.
  std::map<ea_t, size_t> block_at;
  for (ea_t leader : leaders) {
    if (!insns.count(leader)) continue;
    if (graph.blocks.size() >= kMaxGraphBlocks) {
      if (truncated) *truncated = true;
      break;
    }
    BasicBlock block;
    block.start = leader;
    ea_t ea = leader;
    ea_t hidden_from = BADADDR;  // start of the run of hidden instructions being folded
    while (true) {
      block.end = get_item_end(ea);
      char line[64];
      if (dravhost::GetAbits(ea) & AFL_HIDDEN) {
        // Hidden instructions fold into one line per run, as in the listing.
        if (hidden_from == BADADDR) {
          hidden_from = ea;
          block.lines.emplace_back();
        }
        std::snprintf(line, sizeof line, "%08X  ; [%08X BYTES: HIDDEN]", hidden_from,
                      block.end - hidden_from);
        block.lines.back() = line;
      } else {
        hidden_from = BADADDR;
        std::snprintf(line, sizeof line, "%08X  ", ea);
        block.lines.push_back(line + ItemText(ea));
      }
      const Successors& s = insns[ea];
      if (s.ends_block() || s.flow == BADADDR || !insns.count(s.flow) || leaders.count(s.flow)) {
        break;
      }
      ea = s.flow;
    }
    block_at[leader] = graph.blocks.size();
    graph.blocks.push_back(std::move(block));
  }

  for (size_t i = 0; i < graph.blocks.size(); ++i) {
    const BasicBlock& block = graph.blocks[i];
    ea_t last = block.start;
    for (ea_t ea = block.start; ea < block.end; ea = get_item_end(ea)) {
      if (insns.count(ea)) last = ea;
    }
    const Successors& s = insns[last];
    auto add = [&](ea_t to, EdgeKind kind) {
      auto it = block_at.find(to);
      if (to != BADADDR && it != block_at.end()) graph.edges.push_back({i, it->second, kind});
    };
    add(s.branch, EdgeKind::Taken);
    add(s.flow, s.branch != BADADDR ? EdgeKind::FallThrough : EdgeKind::Flow);
    add(s.jump, EdgeKind::Jump);
  }
  std::stable_sort(graph.edges.begin(), graph.edges.end(),
                   [](const FlowEdge& a, const FlowEdge& b) {
                     return std::tie(a.from, a.to) < std::tie(b.from, b.to);
                   });
  graph.entry = block_at.count(start) ? block_at[start] : 0;
  return graph;
}

std::string GraphToDot(const FlowGraph& graph, const std::string& title) {
  std::string out = "digraph \"" + Escape(title) + "\" {\n";
  out += "  node [shape=box, fontname=\"Courier\", fontsize=10];\n";
  char buf[64];
  for (size_t i = 0; i < graph.blocks.size(); ++i) {
    std::string label;
    for (const std::string& line : graph.blocks[i].lines) label += Escape(line) + "\\l";
    std::snprintf(buf, sizeof buf, "  b%zu [", i);
    out += buf;
    if (i == graph.entry) out += "penwidth=2, ";
    out += "label=\"" + label + "\"];\n";
  }
  for (const FlowEdge& e : graph.edges) {
    std::snprintf(buf, sizeof buf, "  b%zu -> b%zu [color=%s];\n", e.from, e.to,
                  EdgeColour(e.kind));
    out += buf;
  }
  out += "}\n";
  return out;
}

bool RenderSvg(const std::string& dot_text, const std::string& svg_path, std::string* error,
               const std::string& dot_program) {
  std::string program = FindInPath(dot_program);
  if (program.empty()) {
    *error = "cannot draw " + svg_path + ": Graphviz's \"" + dot_program +
             "\" program was not found (install graphviz, or write a .dot file instead)";
    return false;
  }
  // dot writes the picture to its standard output, which is the output
  // file's temporary: a dot that fails leaves no half-drawn picture.
  files::OutputFile svg;
  if (!svg.Open(svg_path, error)) return false;
  // The DOT text goes through a temporary file rather than a pipe, so that a
  // dot that exits early cannot kill us with SIGPIPE.
  std::string temp = svg_path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot write beside " + svg_path + ": " + std::strerror(errno);
    return false;
  }
  std::string_view left = dot_text;
  errno = 0;
  while (!left.empty()) {
    const ssize_t put = write(fd, left.data(), left.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    left.remove_prefix(static_cast<size_t>(put));
  }
  const int write_errno = errno;
  const bool closed = close(fd) == 0;
  const bool written = left.empty() && closed;
  std::string messages = temp + ".err";
  if (!written) {
    unlink(temp.c_str());
    *error = "cannot write beside " + svg_path + ": " +
             std::strerror(write_errno != 0 ? write_errno : errno);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, svg.fd(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv = {program.data(), const_cast<char*>("-Tsvg"), temp.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string text;
  {
    std::ifstream in(messages);
    std::getline(in, text, '\0');
  }
  unlink(temp.c_str());
  unlink(messages.c_str());
  if (rc != 0) {
    *error = "cannot run " + program + ": " + std::strerror(rc);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    *error = program + " failed to draw " + svg_path + (text.empty() ? "" : ": " + text);
    return false;
  }
  return svg.Commit(error);
}

bool WriteGraph(const std::string& path, ea_t start, std::string* error,
                const std::string& dot_program) {
  bool truncated = false;
  FlowGraph graph = BuildFlowGraph(start, &truncated);
  if (graph.blocks.empty()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "no instruction at %X to draw a graph from", start);
    *error = buf;
    return false;
  }
  char title[32];
  std::snprintf(title, sizeof title, "%X", start);
  std::string dot = GraphToDot(graph, title);
  if (truncated) {
    // Say so in the picture rather than leave blocks silently missing.
    char note[128];
    std::snprintf(note, sizeof note,
                  "  truncated [shape=note, label=\"only the first %zu blocks are drawn\"];\n}\n",
                  kMaxGraphBlocks);
    dot.replace(dot.size() - 2, 2, note);
  }
  bool svg = path.size() >= 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
  if (svg) return RenderSvg(dot, path, error, dot_program);
  return files::WriteOutputFile(path, dot, error);
}

}  // namespace wb::exporter
