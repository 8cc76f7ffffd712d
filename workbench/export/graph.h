// The control-flow graph of the code reachable from an address, from the
// database's cross-references, written as Graphviz DOT or drawn to SVG.
//
// Blocks: a block starts at the start address, at every jump or branch target
// and after every instruction that ends a block; it ends after a jump, a
// conditional branch or an instruction with no flow onward (a return), and
// before an address with more than one incoming code reference. Calls do not
// end a block and are not followed: the flow goes on after them, also after
// a "call $+5", whose target is its own next instruction.
//
// Edges: green for a conditional branch taken, red for the fall-through of a
// conditional branch, blue for an unconditional jump or plain flow into the
// next block.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace wb::exporter {

struct BasicBlock {
  ea_t start = 0;
  ea_t end = 0;  // just past the last instruction
  // "00401000  test    eax, eax", one per instruction; a run of hidden
  // instructions folds into one "00401005  ; [00000003 BYTES: HIDDEN]".
  std::vector<std::string> lines;
};

enum class EdgeKind { Taken, FallThrough, Jump, Flow };

struct FlowEdge {
  size_t from = 0;  // block indices
  size_t to = 0;
  EdgeKind kind = EdgeKind::Flow;
};

struct FlowGraph {
  std::vector<BasicBlock> blocks;  // ascending by start; blocks[0] may not be the entry
  std::vector<FlowEdge> edges;     // ascending by (from, to)
  size_t entry = 0;                // index of the block at the start address
};

// Walks the code from start (an address that is not an instruction gives an
// empty graph). Blocks are capped at kMaxGraphBlocks so that a huge function
// cannot produce an undrawable picture; truncated tells when it was hit.
inline constexpr size_t kMaxGraphBlocks = 2000;
FlowGraph BuildFlowGraph(ea_t start, bool* truncated = nullptr);

std::string GraphToDot(const FlowGraph& graph, const std::string& title);

// Writes the graph of start to path: DOT text for any name except one ending
// in ".svg", which is drawn with Graphviz (the dot program, run directly with
// an argument vector, no shell). dot_program is looked up in PATH when it has
// no slash. The file is written whole or not at all (files::OutputFile).
bool WriteGraph(const std::string& path, ea_t start, std::string* error,
                const std::string& dot_program = "dot");
// Runs dot -Tsvg on dot_text and writes what it draws to svg_path (as
// files::OutputFile writes: whole or not at all).
bool RenderSvg(const std::string& dot_text, const std::string& svg_path, std::string* error,
               const std::string& dot_program = "dot");

}  // namespace wb::exporter
