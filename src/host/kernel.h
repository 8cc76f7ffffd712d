// The host's kernel operations as the module calls them.
//
// These are our own declarations of the host interface, with the host's names.
// The module links against the kernel library that implements them, the way a
// plug-in links against its host's kernel. Addresses are 32-bit on every build.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if defined(DRAVHOST_BUILDING_KERNEL)
#define HOST_API __attribute__((visibility("default")))
#else
#define HOST_API
#endif

using ea_t = uint32_t;     // linear address of the database
using sval_t = int32_t;    // signed value of the expression evaluator
using flags_t = uint32_t;  // per-byte flags

constexpr ea_t BADADDR = 0xFFFFFFFFu;

// Flags of a byte (get_flags_ex).
constexpr flags_t MS_VAL = 0x000000FFu;   // the byte's value
constexpr flags_t FF_IVL = 0x00000100u;   // the byte has a value
constexpr flags_t MS_CLS = 0x00000600u;   // item class
constexpr flags_t FF_CODE = 0x00000600u;  // head of an instruction
constexpr flags_t FF_DATA = 0x00000400u;  // head of a data item
constexpr flags_t FF_TAIL = 0x00000200u;  // a byte inside an item, not its head
constexpr flags_t FF_UNK = 0x00000000u;   // unexplored

// Analysis bits (set_abits / clr_abits).
constexpr uint32_t AFL_HIDDEN = 0x10u;  // the item is hidden in the listing

// The decoded-instruction record that ua_ana0 and ua_code fill.
struct insn_t {
  ea_t ea;         // address of the instruction
  uint16_t size;   // length in bytes, 0 when nothing decodes
  uint16_t itype;  // the decoder's mnemonic number
};

HOST_API extern insn_t cmd;

// Bytes. A byte without a value reads as 0xFF. put_* write little-endian.
HOST_API uint8_t get_byte(ea_t ea);
// size bytes from ea into buf, each as get_byte reads it; returns size.
HOST_API size_t get_many_bytes(ea_t ea, void* buf, size_t size);
// Whether some segment holds ea; and the next address after ea that one
// holds (ea + 1 inside a segment, else the start of the next), BADADDR when
// none does. Addresses outside every segment read as 0xFF, have flags 0,
// and take nothing: no byte, item, comment or cross-reference is kept there,
// so none leads to or from such an address (the range relies on it to skip
// them, engine/unheld.h).
HOST_API bool isEnabled(ea_t ea);
HOST_API ea_t nextaddr(ea_t ea);
HOST_API uint16_t get_word(ea_t ea);
HOST_API uint32_t get_long(ea_t ea);
HOST_API bool put_byte(ea_t ea, uint32_t value);
HOST_API void put_word(ea_t ea, uint64_t value);
HOST_API void put_long(ea_t ea, uint64_t value);

// Flags and items. get_flags_ex's second argument is accepted and may be 0 or 1.
HOST_API flags_t get_flags_ex(ea_t ea, int how);
HOST_API ea_t prev_not_tail(ea_t ea);
HOST_API ea_t get_item_end(ea_t ea);

// Decoding: ua_ana0 decodes into cmd only; ua_code also creates the
// instruction item, its cross-references, and queues its successors.
// Both return the length, 0 when nothing decodes.
HOST_API int ua_ana0(ea_t ea);
HOST_API int ua_code(ea_t ea);

// Undefining and the analysis queue.
HOST_API bool do_unknown(ea_t ea, int flags);
HOST_API void do_unknown_range(ea_t ea, size_t size, int flags);
HOST_API bool autoWait();

// Cross-references. From an instruction: the ordinary flow first, then the
// jumps and calls in address order. To an address: the ordinary flow from the
// item that ends there first, then the others in address order.
HOST_API ea_t get_first_cref_from(ea_t from);
HOST_API ea_t get_next_cref_from(ea_t from, ea_t current);
HOST_API ea_t get_first_fcref_from(ea_t from);
HOST_API ea_t get_first_cref_to(ea_t to);
HOST_API ea_t get_next_cref_to(ea_t to, ea_t current);
HOST_API ea_t get_first_dref_to(ea_t to);

// Comments and analysis bits.
HOST_API bool set_cmt(ea_t ea, const char* comment, bool repeatable);
HOST_API void set_abits(ea_t ea, uint32_t bits);
HOST_API void clr_abits(ea_t ea, uint32_t bits);

// Listing lines: one line of host-style text with colour tags.
HOST_API bool generate_disasm_line(ea_t ea, char* buf, size_t bufsize, int flags);
HOST_API char* tag_remove(const char* instr, char* buf, int bufsize);

// The expression evaluator: true with the value, or false with an error text.
HOST_API bool calcexpr_long(ea_t where, const char* line, sval_t* result, char* errbuf,
                            size_t errbufsize);

// The installation folder, with an optional subfolder appended.
HOST_API const char* idadir(const char* subdir);

// Bounded, always terminated string operations.
HOST_API char* qstrncpy(char* dst, const char* src, size_t dstsize);
HOST_API char* qstrncat(char* dst, const char* src, size_t dstsize);
HOST_API int qsnprintf(char* buf, size_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
HOST_API int qvsnprintf(char* buf, size_t n, const char* format, va_list va);
