// The references to and from one address, as "dravlen xrefs" prints them:
//
//   0040100E sub_40100E
//   Referenced by:
//     00401008  call       start+8              call    sub_40100E
//   Refers to:
//     00401013  flow       sub_40100E+5         retn
//     00401017  data       value                db 5
//
// Each line gives the other address, the kind of reference (flow, jump,
// cond jump, call, data), that address as a name ("start+8": the nearest
// name at or below it in its segment, with the offset in hex) and the text
// of its item. "none" stands where there are no references.
#pragma once

#include <string>

#include "dravhost/database.h"
#include "host/kernel.h"

namespace wb::exporter {

std::string DescribeXrefs(ea_t ea);

// The kind of a reference as the report names it: "flow", "jump",
// "cond jump", "call" or "data".
const char* XrefKindText(dravhost::XrefKind kind);

// An address as a name: its own name (or the loc_/sub_ name listings give
// it), else the nearest name below it in the same segment and the offset in
// hex ("start+1A"); empty when there is neither.
std::string NameOfAddress(ea_t ea);

}  // namespace wb::exporter
