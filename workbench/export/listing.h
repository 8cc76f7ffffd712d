// The database as a host-style listing:
//
//   .text:00401000 85 C0                 test    eax, eax        ; regular comment
//   .text:00401002 74 05                 jz      loc_401009
//   .text:00401004 ; [00000005 BYTES: HIDDEN]
//   .text:00401009
//   .text:00401009                       loc_401009:             ; CODE XREF: 00401002
//   .text:00401009 48                    dec     eax
//
// Lines carry the segment name and address, up to 6 bytes of the item (a "+"
// when there are more), and the text of generate_disasm_line without its
// colour tags. Names come first on a line of their own: the symbol name, or
// loc_ADDRESS for an address that a jump or branch targets. A repeatable
// comment is also shown at every instruction that references its address.
// Runs of hidden bytes fold into one line. Unexplored bytes show as
// "db 0ABh" lines, and bytes without a value as "db ?".
#pragma once

#include <string>

#include "host/kernel.h"

namespace wb::exporter {

struct ListingRange {
  ea_t start = 0;      // first address listed (clamped to the segments)
  ea_t end = BADADDR;  // end excluded; BADADDR: to the end of the last segment
};

std::string RenderListing(const ListingRange& range = {});
// Writes the listing as the whole of the file at path (files::OutputFile).
bool WriteListing(const std::string& path, const ListingRange& range, std::string* error);

// One item's text as the listing and the graph show it: generate_disasm_line
// with the tags removed ("db 90h" style for data and unexplored bytes).
std::string ItemText(ea_t ea);
// The label shown in front of an address: its name, or loc_%X when a jump or
// branch targets it, or sub_%X when a call does; empty otherwise.
std::string LabelOf(ea_t ea);

}  // namespace wb::exporter
