// The open database of the workbench: what the front end, the loaders' output,
// the store and the exporters use. The module never includes this; it sees the
// same database through src/host/kernel.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravhost/paged_array.h"
#include "host/kernel.h"

namespace dravhost {

// What a segment holds: instructions, data, or memory the program starts
// with zero-filled (.bss; its bytes have no value in the database).
enum class SegmentClass : uint8_t { Code = 1, Data = 2, Bss = 3 };

// Flag bit on the head of a data item that is alignment padding between
// pieces of code. Kept with the other flags of the byte.
constexpr flags_t kAlignFlag = 0x00010000u;

// The flags of a segment's bytes (FF_IVL, the class under MS_CLS,
// kAlignFlag), one byte per address in a PagedArray: the flag bits 8 to 11
// and 16 to 19 of flags_t, packed. The byte's value (MS_VAL) lives in
// Segment::bytes. Entries read and write as flags_t: flags[i] |= FF_CODE,
// flags[i] & MS_CLS.
class FlagArray {
 public:
  // Every flag bit the kernel uses must be one of these.
  static constexpr flags_t kStored = 0x000F0F00u;
  static_assert(((FF_IVL | MS_CLS | FF_CODE | FF_DATA | FF_TAIL | kAlignFlag) & ~kStored) == 0,
                "a flag bit that FlagArray does not keep");

  static constexpr uint8_t Pack(flags_t f) {
    return static_cast<uint8_t>(((f >> 8) & 0x0F) | ((f >> 12) & 0xF0));
  }
  static constexpr flags_t Unpack(uint8_t b) {
    return (flags_t{b} & 0x0F) << 8 | (flags_t{b} & 0xF0) << 12;
  }

  class Ref {
   public:
    Ref(PagedArray<uint8_t>* bits, size_t i) : bits_(bits), i_(i) {}
    operator flags_t() const { return Unpack(bits_->get(i_)); }
    Ref& operator=(flags_t f) {
      bits_->set(i_, Pack(f));
      return *this;
    }
    Ref& operator=(const Ref& other) { return *this = static_cast<flags_t>(other); }
    Ref& operator|=(flags_t f) { return *this = static_cast<flags_t>(*this) | f; }
    Ref& operator&=(flags_t f) { return *this = static_cast<flags_t>(*this) & f; }

   private:
    PagedArray<uint8_t>* bits_;
    size_t i_;
  };

  FlagArray() = default;
  FlagArray(size_t size, flags_t fill) : bits(size, Pack(fill)) {}
  size_t size() const { return bits.size(); }
  flags_t operator[](size_t i) const { return Unpack(bits.get(i)); }
  Ref operator[](size_t i) { return Ref(&bits, i); }
  friend bool operator==(const FlagArray& a, const FlagArray& b) { return a.bits == b.bits; }

  PagedArray<uint8_t> bits;  // Pack(flags)
};

// One contiguous range of the address space, [start, end). What an address
// holds costs memory only where it is not the common case (see PagedArray):
// bytes without a value, flags of unexplored bytes and clear analysis bits
// take no pages, and the originals share the pages of the bytes that never
// changed.
struct Segment {
  ea_t start = 0;
  ea_t end = 0;
  std::string name;
  PagedArray<uint8_t> bytes;     // current values; 0xFF where there is none
  PagedArray<uint8_t> original;  // values as loaded, for patch lists
  FlagArray flags;               // per byte: FF_IVL, the class under MS_CLS, ...
  PagedArray<uint8_t> abits;     // per byte analysis bits (AFL_HIDDEN)
  bool executable = true;        // the same as segment_class == SegmentClass::Code
  SegmentClass segment_class = SegmentClass::Code;
};

// A code or data cross-reference, from an instruction to an address.
//
// Making an instruction (ua_code, autoWait) adds its references; undefining it
// drops them (references to it stay). Code references go only to addresses
// inside a segment:
// - Flow to the next instruction, after every instruction except jmp,
//   ret/retn/retf, iret, hlt and ud2 (int3 and int n return, so they keep it);
// - JumpNear, JumpCond, Call to a direct target (indirect ones have none);
// - one code reference per pair of addresses: a jump or call to its own next
//   instruction is one reference of the jump's or call's kind.
// Data references come from immediates and from memory operands without a base
// register ([401000h], [ecx*4+401000h]; not [ebp+8], not fs:/gs:) that name an
// address inside a segment.
//
// Orders. From an instruction: the flow first, then the other code references
// by target address. To an address: the flow from the item that ends there
// first, then the other code references by source address. Data references
// are in address order.
enum class XrefKind : uint8_t {
  Flow = 1,      // ordinary flow to the next instruction
  JumpNear = 2,  // unconditional jump
  JumpCond = 3,  // conditional jump (and loop/jecxz)
  Call = 4,      // call
  DataRead = 5,  // memory operand or immediate that points into the database
};

struct Xref {
  ea_t from = BADADDR;
  ea_t to = BADADDR;
  XrefKind kind = XrefKind::Flow;
};

namespace detail {
struct State;
}

// A database kept aside from the open one, empty when made: Swap() exchanges
// the two, so that a second analysis (the verifier's of the original bytes)
// runs in a database of its own while the open one waits untouched. The
// installation folder stays with the open one.
class HOST_API DatabaseSlot {
 public:
  DatabaseSlot();
  ~DatabaseSlot();
  DatabaseSlot(const DatabaseSlot&) = delete;
  DatabaseSlot& operator=(const DatabaseSlot&) = delete;
  void Swap();

 private:
  std::unique_ptr<detail::State> state_;
};

// Creates an empty database and makes it the open one (dropping any other).
// The installation folder (SetInstallDir) is the workbench's and stays.
HOST_API void NewDatabase();
// Drops the open database; the host operations then see an empty address space.
HOST_API void CloseDatabase();

// Adds a segment [start, start + size). The first bytes.size() bytes get values
// (and their original values); the rest have none. Fails on overlap or wrap.
// The class is Code for an executable segment, else Data.
HOST_API bool AddSegment(ea_t start, uint32_t size, const std::string& name,
                         const std::vector<uint8_t>& bytes, bool executable = true);
HOST_API bool AddSegment(ea_t start, uint32_t size, const std::string& name,
                         const std::vector<uint8_t>& bytes, SegmentClass segment_class);
// As above, but the segment takes the bytes' memory over instead of copying
// it: its pages lie in that memory until they are written (then a page is
// copied first), so a large input is held once, not twice.
HOST_API bool AddSegment(ea_t start, uint32_t size, const std::string& name,
                         std::vector<uint8_t>&& bytes, SegmentClass segment_class);
// Adds a segment whole, as a saved database is read back: its arrays (each
// as long as the segment) are taken over as they are, pages not yet loaded
// included. Fails on overlap or wrap, and on an array of another length.
HOST_API bool AddSegment(Segment&& segment);
HOST_API const std::vector<Segment>& Segments();
HOST_API Segment* SegmentAt(ea_t ea);

// Names: symbols from the loader and user names, one per address, each used
// at one address only (the host operations set_name, get_name and
// get_name_ea are in dravhost/names.h). SetName is set_name without flags:
// false, and nothing changed, when ea is outside every segment or the name
// is used at another address; an empty name removes the address's name.
HOST_API bool SetName(ea_t ea, const std::string& name);
HOST_API std::string GetName(ea_t ea);  // empty when ea has no name
HOST_API const std::map<ea_t, std::string>& Names();

// Entry points and analysis: marking an address queues it; autoWait() drains.
HOST_API void AddEntryPoint(ea_t ea);
HOST_API const std::vector<ea_t>& EntryPoints();
HOST_API void QueueCode(ea_t ea);

// The initial analysis of a program (not of a raw image): descent from the
// queued entry points and from starts (function symbols, exports), switch
// tables, alignment, function starts in the gaps of code segments, and the
// function table. Raw images get autoWait() alone.
HOST_API void AnalyseProgram(const std::vector<ea_t>& starts);

// Functions: [start, end) with end past the last instruction. Their name is
// the name at the start, else sub_START (FunctionName).
struct Function {
  ea_t start = BADADDR;
  ea_t end = BADADDR;
};
HOST_API const std::map<ea_t, ea_t>& Functions();
// The function containing ea, if any.
HOST_API std::optional<Function> FunctionAt(ea_t ea);
HOST_API std::string FunctionName(ea_t start);
// For restoring a saved database.
HOST_API void AddFunction(ea_t start, ea_t end);

// Comments.
HOST_API std::string GetComment(ea_t ea, bool repeatable);
HOST_API const std::map<ea_t, std::string>& Comments(bool repeatable);

// All cross-references, in (from, to) order.
HOST_API std::vector<Xref> AllXrefs();
// References to or from one address: the code references in the orders above,
// then the data references by address.
HOST_API std::vector<Xref> XrefsTo(ea_t to);
HOST_API std::vector<Xref> XrefsFrom(ea_t from);

HOST_API uint32_t GetAbits(ea_t ea);

// The address of the latest byte read through get_byte or get_many_bytes (the
// start of the run read); BADADDR before any. The front end shows a running
// module's progress with it and tells where a cancelled run stopped: the
// module reads the bytes of the address it works at. Safe to read from
// another thread.
HOST_API ea_t LastReadAddress();

// For restoring a saved database: add one reference as it was saved, or drop
// them all. The normal way references appear is ua_code.
HOST_API void AddXref(const Xref& xref);
HOST_API void ClearXrefs();
// Replaces every reference with these, in any order, as AddXref one at a
// time after ClearXrefs would, in a fraction of the time.
HOST_API void RestoreXrefs(std::vector<Xref> xrefs);
// As RestoreXrefs(load()), with load called only when something first reads
// or changes the references (never, for a command that does not look at
// them: building their indexes was most of opening an analysed program).
// XrefsStamp stays as it is until the references change. ClearXrefs and a
// new database drop load without calling it.
HOST_API void RestoreXrefsWhenUsed(std::function<std::vector<Xref>()> load);
// Changes whenever the references change, and with every new database: a
// saved copy of the references taken at the same stamp is still theirs.
HOST_API uint64_t XrefsStamp();

// Told of every byte whose value put_byte changes, after the change: the
// workbench attributes a run's writes to the patterns that made them. None
// (nullptr) by default; the observer outlives NewDatabase.
using ByteWriteObserver = void (*)(ea_t ea, void* context);
HOST_API void SetByteWriteObserver(ByteWriteObserver observer, void* context);

// The installation folder that idadir() answers.
HOST_API void SetInstallDir(const std::string& dir);

}  // namespace dravhost
