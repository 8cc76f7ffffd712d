// The initial analysis of a program loaded from an ELF or PE file.
//
// It runs in passes, each allowed to guess a little more than the one
// before, and none ever makes an instruction over an item that exists or
// over bytes an instruction reads as data:
//   1. recursive descent from the entry point, the function symbols and
//      exports, following every jump and call, and the targets of every
//      switch table found behind an indirect jump (the table becomes data);
//   2. a sweep of the code segments for the gaps descent left: padding at the
//      start of a gap becomes an alignment item; a function start is taken
//      where a gap (or a 16-byte boundary after padding inside one) opens
//      with a prologue, or where a pointer to code points (an immediate
//      operand or a word of a data segment); each start is followed by
//      descent again;
//   3. a gap that decodes cleanly to its end - only instructions a compiler
//      emits, ending where known code begins or on a jump or return - is
//      made code by descent from its start.
// Passes 2 and 3 repeat while they find something, since new code brings new
// pointers and new gaps. Last, the function table is built from the symbols,
// the call targets, the starts the sweep found and the targets of tail jumps.
//
// Example: 401000 call 401010 / 401005 retn / 401006 8D 76 00 / 401009 ...
// (padding to 401010) / 401010 push ebp ... / 401020 push ebp; mov ebp,esp
// reached only through a pointer in .data. Descent makes 401000-401005 and
// the function at 401010; the sweep finds the gap at 401006, makes its lea
// esi,[esi+0] and the nops after it one alignment item, and takes 401020 as a
// function start both for its prologue and for the pointer.
#include <algorithm>
#include <set>

#include "dravhost/database.h"
#include "program_analysis.h"

namespace dravhost {
namespace detail {
namespace {

// The longest stretch one clean-decoding check reads, in instructions: far
// more than a block of real code holds, small enough that a gap of garbage
// costs little.
constexpr int kMaxCleanInstructions = 100000;
// Rounds of the sweep and the last pass; each round only adds code, and real
// binaries settle in two or three.
constexpr int kMaxRounds = 6;
// Bytes LooksLikePrologue is shown: it reads at most 9 (mov edi,edi, four
// pushes, a 3-byte instruction); the bytes are in pages, so a window is
// copied when it crosses a page's end.
constexpr size_t kPrologueWindow = 16;
// The longest range of addresses whose references are indexed through a
// plain table during the analysis (a quarter byte per address, written at
// once): past it they go through the hash table, so that a huge segment
// holding little code, or segments far apart, cost no memory up front.
constexpr uint64_t kMaxDenseRange = uint64_t{16} << 20;

bool IsExecutable(ea_t ea) {
  const Segment* seg = FindSegment(ea);
  return seg && seg->executable;
}

bool Unexplored(const Segment& seg, ea_t ea) {
  return (seg.flags[ea - seg.start] & (MS_CLS | FF_IVL)) == FF_IVL;
}

// The range of addresses the (executable) segments span when they lie close
// together, else the largest of them; empty when that is over kMaxDenseRange.
std::pair<ea_t, ea_t> DenseRange(bool executable_only) {
  uint64_t lo = UINT64_MAX, hi = 0, total = 0;
  const Segment* largest = nullptr;
  for (const Segment& seg : Db().segments) {
    if (executable_only && !seg.executable) continue;
    lo = std::min<uint64_t>(lo, seg.start);
    hi = std::max<uint64_t>(hi, seg.end);
    total += seg.end - seg.start;
    if (!largest || seg.end - seg.start > largest->end - largest->start) largest = &seg;
  }
  if (!largest) return {0, 0};
  if (hi - lo <= 2 * total && hi - lo <= kMaxDenseRange) {
    return {static_cast<ea_t>(lo), static_cast<ea_t>(hi)};
  }
  if (largest->end - largest->start <= kMaxDenseRange) return {largest->start, largest->end};
  return {0, 0};
}

class ProgramAnalysis {
 public:
  void Run(const std::vector<ea_t>& starts) {
    // References leave instructions and reach code or data.
    auto [code_lo, code_hi] = DenseRange(/*executable_only=*/true);
    auto [all_lo, all_hi] = DenseRange(/*executable_only=*/false);
    Xrefs().code_from.Reserve(code_lo, code_hi);
    Xrefs().code_to.Reserve(code_lo, code_hi);
    Xrefs().data_from.Reserve(code_lo, code_hi);
    Xrefs().data_to.Reserve(all_lo, all_hi);
    for (ea_t ea : starts) {
      if (IsExecutable(ea)) {
        found_starts_.insert(ea);
        Db().queue.push_back(ea);
      }
    }
    Drain();
    for (int round = 0; round < kMaxRounds; ++round) {
      CollectCodePointers();
      if (!Sweep()) break;
    }
    BuildFunctions();
  }

 private:
  // Descent over the queue, as autoWait, but only into code segments, never
  // over bytes read as data, and reading the switch tables it meets.
  void Drain() {
    auto& queue = Db().queue;
    while (!queue.empty()) {
      ea_t ea = queue.back();
      queue.pop_back();
      const Segment* seg = FindSegment(ea);
      if (!seg || !seg->executable || !Unexplored(*seg, ea)) continue;
      if (AnyDataRefNear(ea)) {
        int length = ua_ana0(ea);
        if (length == 0 || ReadAsData(ea, length)) continue;
      }
      if (CreateInsn(ea, /*over_items=*/false) == 0) continue;
      const uint16_t itype = cmd.itype;
      if (itype == ZYDIS_MNEMONIC_CALL) {
        if (ea_t target = get_first_fcref_from(ea); target != BADADDR)
          call_targets_.push_back(target);
      } else if (itype == ZYDIS_MNEMONIC_LEA) {
        NoteGotRelative(ea);
      } else if (itype == ZYDIS_MNEMONIC_JMP) {
        if (ea_t target = get_first_fcref_from(ea); target != BADADDR) {
          jump_targets_.push_back(target);
        } else {
          ReadSwitch(ea);
        }
      } else if (itype == ZYDIS_MNEMONIC_ADD) {
        std::optional<ea_t> got = GotSetUp(ea, &thunks_);
        if (got && !got_) {
          got_ = got;
          for (ea_t jump : pending_switches_) ReadSwitch(jump);
          pending_switches_.clear();
        }
      }
    }
  }

  // lea reg,[reg2+disp] in PIC code takes the address got + disp; noted
  // here, turned into pointers once the GOT is known.
  void NoteGotRelative(ea_t ea) {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!DecodeFull(ea, &insn, operands) || operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY) return;
    const auto& mem = operands[1].mem;
    if (mem.base == ZYDIS_REGISTER_NONE || mem.base == ZYDIS_REGISTER_ESP ||
        mem.base == ZYDIS_REGISTER_EBP || mem.index != ZYDIS_REGISTER_NONE ||
        !mem.disp.has_displacement) {
      return;
    }
    got_offsets_.push_back(static_cast<uint32_t>(mem.disp.value));
  }

  void ReadSwitch(ea_t jump) {
    std::optional<SwitchTable> table = FindSwitchTable(jump, got_);
    if (!table) {
      if (!got_) pending_switches_.push_back(jump);
      return;
    }
    if (table->index_table != BADADDR) {
      for (uint32_t i = 0; i < table->index_count; ++i) CreateData(table->index_table + i, 1);
    }
    for (uint32_t i = 0; i < table->count; ++i) {
      ea_t entry = table->table + 4 * i;
      const Segment* seg = FindSegment(entry);
      if (!seg || entry + 4 > seg->end || !AllValued(*seg, entry, 4)) break;
      ea_t target = get_long(entry) + table->base;
      if (!IsExecutable(target)) break;
      CreateData(entry, 4);
      AddCodeRef(jump, target, XrefKind::JumpNear);
      Db().queue.push_back(target);
    }
  }

  // Whether an instruction reads or writes one of the bytes [ea, ea + length)
  // through a memory operand: such bytes are data, whatever they decode to.
  // Immediates that name the address are pointers to it, which code may be.
  bool ReadAsData(ea_t ea, int length) const {
    return Xrefs().data_to.AnyIn(
        ea, uint64_t{ea} + static_cast<uint64_t>(length),
        [](const XrefEntry& e) { return MemoryOperandNames(e.other, e.key); });
  }

  // Whether anything refers as data to the bytes an instruction at ea could
  // cover; most instructions have none there, and skip a second decoding.
  static bool AnyDataRefNear(ea_t ea) {
    return Xrefs().data_to.AnyKeyIn(ea, uint64_t{ea} + kMaxInsnLength);
  }

  static bool MemoryOperandNames(ea_t from, ea_t to) {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!DecodeVisible(from, &insn, operands)) return false;
    for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
      if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY &&
          static_cast<ea_t>(operands[i].mem.disp.value) == to) {
        return true;
      }
    }
    return false;
  }

  // Addresses in code segments that something holds as a pointer: immediate
  // operands of instructions (push offset f, mov [x], offset f) and aligned
  // words of the data segments.
  void CollectCodePointers() {
    code_pointers_.clear();
    Xrefs().data_to.ForEach([this](const XrefEntry& e) {
      if (IsExecutable(e.key) && !MemoryOperandNames(e.other, e.key)) code_pointers_.insert(e.key);
    });
    if (got_) {
      for (uint32_t offset : got_offsets_) {
        ea_t target = *got_ + offset;
        if (IsExecutable(target)) code_pointers_.insert(target);
      }
    }
    for (const Segment& seg : Db().segments) {
      if (seg.executable) continue;
      for (ea_t ea = (seg.start + 3) & ~3u; ea + 4 <= seg.end && ea >= seg.start; ea += 4) {
        if (!AllValued(seg, ea, 4)) continue;
        ea_t value = get_long(ea);
        if (IsExecutable(value)) code_pointers_.insert(value);
      }
    }
  }

  // The end of the unexplored run that starts at ea.
  static ea_t GapEnd(const Segment& seg, ea_t ea) {
    while (ea < seg.end && Unexplored(seg, ea)) ++ea;
    return ea;
  }

  // The length of the padding run at the start of the gap [ea, end), when it
  // is one: padding instructions up to a 4-byte boundary or to the gap's end.
  static size_t PaddingRun(const Segment& seg, ea_t ea, ea_t end) {
    ea_t at = ea;
    while (at < end) {
      uint8_t scratch[kMaxInsnLength];
      const size_t available = std::min<size_t>(end - at, kMaxInsnLength);
      size_t n = PaddingLength(BytesAt(seg, at, available, scratch), available);
      if (n == 0) break;
      at += static_cast<ea_t>(n);
    }
    if (at > end) return 0;
    if (at == ea || (at != end && at % 4 != 0)) return 0;
    return at - ea;
  }

  // Decodes from ea while every instruction is one a compiler emits, lies on
  // unexplored bytes that nothing reads as data, and branches somewhere
  // plausible. Without whole, the first block suffices: it ends at a jump or
  // return, or where known code begins. With whole, decoding runs on past
  // jumps and returns to a known boundary: the end of the gap, or padding
  // after a jump or return that reaches an aligned address.
  bool DecodesCleanly(const Segment& seg, ea_t ea, ea_t end, bool whole) const {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    ea_t at = ea;
    bool falls_through = true;
    for (int n = 0; n < kMaxCleanInstructions; ++n) {
      if (at == end) {
        return !falls_through || (at < seg.end && ClassAt(seg, at) == FF_CODE);
      }
      if (!falls_through && whole && PaddingRun(seg, at, end) != 0) return true;
      if (!DecodeVisible(at, &insn, operands) || at + insn.length > end ||
          !CompilersEmit(insn, operands) || ReadAsData(at, insn.length)) {
        return false;
      }
      FlowInfo flow = AnalyseFlow(insn, operands, at);
      if (flow.target != BADADDR && !PlausibleTarget(flow.target)) return false;
      at += insn.length;
      falls_through = flow.falls_through;
      if (!whole && (!falls_through || (at < end && ClassAt(seg, at) == FF_CODE))) return true;
    }
    return false;
  }

  // A branch target that lies in a code segment and is not inside an item.
  static bool PlausibleTarget(ea_t target) {
    const Segment* seg = FindSegment(target);
    if (!seg || !seg->executable || !(seg->flags[target - seg->start] & FF_IVL)) return false;
    flags_t cls = ClassAt(*seg, target);
    return cls == FF_UNK || cls == FF_CODE;
  }

  // Descent from ea when its first block decodes cleanly. True when ea
  // became code.
  bool TryStart(const Segment& seg, ea_t ea, ea_t gap_end, bool function) {
    if (!DecodesCleanly(seg, ea, gap_end, /*whole=*/!function)) return false;
    Db().queue.push_back(ea);
    Drain();
    if (ClassAt(seg, ea) != FF_CODE) return false;
    if (function) found_starts_.insert(ea);
    return true;
  }

  // Whether ea opens a function: a prologue, a call of the PIC thunk, or a
  // pointer to it.
  bool OpensFunction(const Segment& seg, ea_t ea, ea_t end) const {
    uint8_t scratch[kPrologueWindow];
    const size_t available = std::min<size_t>(end - ea, kPrologueWindow);
    const uint8_t* bytes = BytesAt(seg, ea, available, scratch);
    if (LooksLikePrologue(bytes, available) || code_pointers_.count(ea)) return true;
    return bytes[0] == 0xE8 && end - ea >= 5 && thunks_.count(ea + 5 + get_long(ea + 1));
  }

  // A 16-byte boundary after a padding byte inside the gap (ea, end) where a
  // function opens. Inside a gap nothing weaker is trusted: in a program
  // loaded at a low address, short strings and small numbers look like
  // pointers too.
  ea_t NextCandidate(const Segment& seg, ea_t ea, ea_t end) const {
    for (ea_t at = (ea + 16) & ~15u; at < end && at > ea; at += 16) {
      uint8_t before = seg.bytes[at - 1 - seg.start];
      if ((before == 0x90 || before == 0xCC || before == 0x00) && OpensFunction(seg, at, end)) {
        return at;
      }
    }
    return end;
  }

  // Passes 2 and 3 over every code segment, gap by gap: padding at the start
  // of a gap, then a function start at it, then one further in at a 16-byte
  // boundary, last the whole gap (or its part up to padding) when it decodes
  // cleanly. True when anything was made.
  bool Sweep() {
    bool changed = false;
    for (size_t i = 0; i < Db().segments.size(); ++i) {
      const Segment& seg = Db().segments[i];
      if (!seg.executable) continue;
      ea_t ea = seg.start;
      while (ea < seg.end) {
        if (!Unexplored(seg, ea)) {
          ++ea;
          continue;
        }
        ea_t end = GapEnd(seg, ea);
        if (size_t pad = PaddingRun(seg, ea, end)) {
          CreateData(ea, pad, kAlignFlag);
          changed = true;
          ea += static_cast<ea_t>(pad);
          continue;
        }
        if (OpensFunction(seg, ea, end) && TryStart(seg, ea, end, /*function=*/true)) {
          changed = true;
          continue;
        }
        ea_t candidate = NextCandidate(seg, ea, end);
        if (candidate < end && TryStart(seg, candidate, end, /*function=*/true)) {
          changed = true;
          continue;  // the gap before the new code is looked at again
        }
        if (TryStart(seg, ea, end, /*function=*/false)) {
          changed = true;
          continue;
        }
        ea = end;
      }
    }
    return changed;
  }

  // The function table. Its starts are the symbols and exports, the call
  // targets and the starts the sweep found. A function runs from its start
  // over what flow and jumps (not calls) reach from it, up to the next start;
  // its end is the end of the last instruction reached. A jmp target after
  // padding that only jmps reach is the target of a tail jump, a function of
  // its own; so is a jump target that no function covers.
  //
  // Example: f at 401000 jumps over junk bytes at 401008 to 40100C, which
  // returns at 401010; g starts at 401020. f is [401000, 401011), junk and
  // all, because 40100C is reached from f and lies before g.
  void BuildFunctions() {
    std::set<ea_t> starts;
    for (ea_t ea : found_starts_) {
      if (IsCodeHead(ea)) starts.insert(ea);
    }
    for (ea_t ea : call_targets_) {
      if (IsCodeHead(ea)) starts.insert(ea);
    }
    for (ea_t ea : jump_targets_) {
      if (IsTailCallTarget(ea)) starts.insert(ea);
    }
    auto& functions = Db().functions;
    functions.clear();
    for (auto it = starts.begin(); it != starts.end(); ++it) {
      auto next = std::next(it);
      functions[*it] = Extent(*it, next == starts.end() ? BADADDR : *next);
    }
    std::sort(jump_targets_.begin(), jump_targets_.end());
    for (ea_t target : jump_targets_) {
      if (!IsCodeHead(target) || dravhost::FunctionAt(target)) continue;
      auto next = functions.upper_bound(target);
      functions[target] = Extent(target, next == functions.end() ? BADADDR : next->first);
    }
  }

  // A jmp target that is a function of its own: it follows alignment
  // padding, nothing flows into it and no conditional jump reaches it (a
  // loop head after padding has its back edge).
  static bool IsTailCallTarget(ea_t ea) {
    if (!IsCodeHead(ea) || ea == 0) return false;
    const Segment* seg = FindSegment(ea);
    if (ea == seg->start) return false;
    const flags_t before = seg->flags[ItemHead(ea - 1) - seg->start];
    if ((before & MS_CLS) != FF_DATA || !(before & kAlignFlag)) return false;
    for (const XrefEntry& e : Xrefs().code_to.Of(ea)) {
      if (e.kind == XrefKind::Flow || e.kind == XrefKind::JumpCond) return false;
    }
    return true;
  }

  static bool IsCodeHead(ea_t ea) {
    const Segment* seg = FindSegment(ea);
    return seg && seg->executable && ClassAt(*seg, ea) == FF_CODE;
  }

  // The end of the function at start: past the last instruction that flow
  // and jumps reach from it below limit (the next function's start) and in
  // its segment.
  static ea_t Extent(ea_t start, ea_t limit) {
    const Segment* seg = FindSegment(start);
    limit = std::min(limit, seg->end);
    std::vector<bool> seen(limit - start);
    std::vector<ea_t> stack{start};
    ea_t end = start;
    auto& from = Xrefs().code_from;
    while (!stack.empty()) {
      ea_t ea = stack.back();
      stack.pop_back();
      if (ea < start || ea >= limit || seen[ea - start] || ClassAt(*seg, ea) != FF_CODE) continue;
      seen[ea - start] = true;
      end = std::max(end, get_item_end(ea));
      for (const XrefEntry& e : from.Of(ea)) {
        if (e.kind != XrefKind::Call) stack.push_back(e.other);
      }
    }
    return end;
  }

  std::optional<ea_t> got_;
  std::vector<ea_t> call_targets_;     // of the calls made
  std::vector<ea_t> jump_targets_;     // of the direct jmps made
  std::set<ea_t> thunks_;              // __x86.get_pc_thunk.* seen
  std::vector<uint32_t> got_offsets_;  // displacements of lea reg,[reg2+disp]
  std::vector<ea_t> pending_switches_;
  std::set<ea_t> found_starts_;
  std::set<ea_t> code_pointers_;
};

}  // namespace

bool CreateData(ea_t ea, size_t size, flags_t extra) {
  Segment* seg = FindSegment(ea);
  if (!seg || size == 0 || ea + size > seg->end) return false;
  for (size_t i = 0; i < size; ++i) {
    if (!Unexplored(*seg, ea + static_cast<ea_t>(i))) return false;
  }
  const size_t off = ea - seg->start;
  seg->flags[off] |= FF_DATA | extra;
  for (size_t i = 1; i < size; ++i) seg->flags[off + i] |= FF_TAIL;
  return true;
}

}  // namespace detail

void AnalyseProgram(const std::vector<ea_t>& starts) {
  insn_t saved = cmd;
  detail::ProgramAnalysis().Run(starts);
  cmd = saved;
}

}  // namespace dravhost
