// The search matcher: whether a search text matches the database at an
// address, and where the match ends.
#pragma once

#include <cstdint>

#include "engine/var_map.h"
#include "host/kernel.h"

namespace dravlen {

// The address just past the last byte matched, or BADADDR. vars is the
// trial's map, or nullptr for a group's search text. leadingMatched: the
// caller has seen the bytes at address match every leading byte token of
// the text, and nothing has written since, so they are not read again.
ea_t MatchPattern(ea_t address, const char* text, VarMap* vars, bool leadingMatched = false);

// -m[name], p after the directive: stores cursor under the whole inner text.
uint32_t SetMark(ea_t cursor, const char* p, VarMap& vars);
// -c[text] and -C[text], p after the directive.
void SetComment(ea_t cursor, bool repeatable, const char* p, uint32_t& consumed);
// The address just past the instruction that holds address; address itself
// when nothing decodes there.
ea_t GetInsnEnd(ea_t address);
// -j, -J, -f, -F, p after the directive. Moves cursor past the skipped instructions.
bool SkipGroups(ea_t& cursor, bool repeat, const char* p, uint32_t& consumed);

}  // namespace dravlen
