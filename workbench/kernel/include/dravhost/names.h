// Names of addresses, as the host's kernel keeps them: at most one name per
// address, and a name is used at one address only, so a name finds its
// address again. Listings show the names of jump and call targets and of
// memory operands; the command line takes a name wherever it takes an
// address.
#pragma once

#include <cstddef>

#include "host/kernel.h"

// set_name flags.
constexpr int SN_FORCE = 0x800;  // a name used at another address gets the
                                 // first free suffix "_1", "_2", ... instead
                                 // of failing

// Names ea; an empty (or null) name removes its name. False, and nothing
// changed, when ea lies outside every segment, or the name is used at
// another address and SN_FORCE is not given.
HOST_API bool set_name(ea_t ea, const char* name, int flags);

// The name set at ea, copied into buf (cut to bufsize - 1 characters);
// nullptr when ea has none. from is accepted for the host's signature: the
// workbench has no names local to a function.
HOST_API char* get_true_name(ea_t from, ea_t ea, char* buf, size_t bufsize);

// As get_true_name, else the name a listing gives an address that code
// refers to: "sub_401000" when a call reaches it, "loc_401000" when a jump
// does; nullptr when neither.
HOST_API char* get_name(ea_t from, ea_t ea, char* buf, size_t bufsize);

// The address a name names: a name set with set_name, or a name such as
// get_name gives ("sub_401000", "loc_401000") of an address inside a
// segment. BADADDR when there is none.
HOST_API ea_t get_name_ea(ea_t from, const char* name);
