// State of the open database and the helpers the kernel's units share.
// Private to libdravhost: the module sees the database through host/kernel.h,
// the workbench through dravhost/database.h.
#pragma once

#include <Zydis/Zydis.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravhost/database.h"
#include "dravhost/decoder.h"
#include "host/kernel.h"
#include "xref_index.h"

namespace dravhost::detail {

// The longest x86 instruction.
constexpr size_t kMaxInsnLength = 15;

struct State {
  std::vector<Segment> segments;    // sorted by start, never overlapping
  Segment* last_segment = nullptr;  // the segment of the last lookup
  std::map<ea_t, std::string> names;
  std::unordered_map<std::string, ea_t> name_index;  // names the other way round
  std::vector<ea_t> entry_points;
  std::map<ea_t, std::string> comments;             // regular
  std::map<ea_t, std::string> repeatable_comments;  // repeatable
  // Code and data references are kept apart, each in two indexes: by the
  // address they leave (from) and by the address they reach (to). A pair of
  // addresses appears at most once per index. Reached through Xrefs(),
  // which builds them first when a restore is pending.
  XrefIndex code_from, code_to;
  XrefIndex data_from, data_to;
  // A restore not made yet (RestoreXrefsWhenUsed), and the stamp the
  // references have until they change: restored_stamp while they are the
  // ones restored, that is while the indexes' stamps are still built_stamp.
  std::function<std::vector<Xref>()> pending_xrefs;
  uint64_t restored_stamp = 0;
  uint64_t built_stamp = 0;
  std::vector<ea_t> queue;         // addresses waiting for autoWait, used as a stack
  std::map<ea_t, ea_t> functions;  // start -> end (exclusive)
  std::string install_dir;
};

State& Db();

// Makes the restore that is pending (State::pending_xrefs).
void BuildPendingXrefs();

// Db(), with its references built when a restore is pending: every use of
// the indexes goes through it.
inline State& Xrefs() {
  State& db = Db();
  if (db.pending_xrefs) [[unlikely]]
    BuildPendingXrefs();
  return db;
}

Segment* FindSegmentSlow(ea_t ea);

// The segment holding ea, or nullptr. Remembers the last hit, because the
// callers sweep addresses in order.
inline Segment* FindSegment(ea_t ea) {
  State& db = Db();
  Segment* last = db.last_segment;
  if (last && ea >= last->start && ea < last->end) return last;
  return FindSegmentSlow(ea);
}

inline flags_t ClassAt(const Segment& seg, ea_t ea) {
  return seg.flags[ea - seg.start] & MS_CLS;
}

// Whether the len bytes from ea all have values (they lie in seg).
inline bool AllValued(const Segment& seg, ea_t ea, size_t len) {
  const size_t off = ea - seg.start;
  for (size_t i = 0; i < len; ++i) {
    if (!(seg.flags[off + i] & FF_IVL)) return false;
  }
  return true;
}

// The len bytes from ea, which lie in seg: in place when they can be, else
// copied into scratch (which holds at least len).
inline const uint8_t* BytesAt(const Segment& seg, ea_t ea, size_t len, uint8_t* scratch) {
  return seg.bytes.Span(ea - seg.start, len, scratch);
}

// Tells the byte-write observer (SetByteWriteObserver), if any.
void NotifyByteWrite(ea_t ea);

// Decodes the instruction at ea with its visible operands. False when the
// bytes there do not make an instruction.
bool DecodeFull(ea_t ea, ZydisDecodedInstruction* insn, ZydisDecodedOperand* operands);

// As DecodeFull, but only the visible operands are decoded: enough for the
// flow, the references and the listing, and cheaper where the instruction
// also uses registers or memory it does not name (push, call, string
// instructions). operands[i] for i >= operand_count_visible stays unset.
bool DecodeVisible(ea_t ea, ZydisDecodedInstruction* insn, ZydisDecodedOperand* operands);

// What an instruction means for the flow: whether the next instruction runs
// after it, and its direct jump or call target (BADADDR when none).
struct FlowInfo {
  bool falls_through = true;
  ea_t target = BADADDR;
  XrefKind target_kind = XrefKind::JumpNear;
};
FlowInfo AnalyseFlow(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands,
                     ea_t ea);

// Items.
ea_t ItemHead(ea_t ea);  // BADADDR outside segments
void UndefineItem(ea_t ea);
// Decodes and creates an instruction at ea with its references, queueing its
// successors; fills cmd. With over_items, items in the way are undefined
// first; without, any byte that is not unexplored makes it fail. Returns the
// length, 0 when nothing was made.
int CreateInsn(ea_t ea, bool over_items);

// References (xrefs.cpp).
void AddCodeRef(ea_t from, ea_t to, XrefKind kind);
void AddDataRef(ea_t from, ea_t to);
void DropRefsFrom(ea_t from);

}  // namespace dravhost::detail
