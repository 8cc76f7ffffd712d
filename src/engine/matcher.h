// The search matcher: whether a search text matches the database at an
// address, and where the match ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/var_map.h"
#include "host/kernel.h"

namespace dravlen {

// The address just past the last byte matched, or BADADDR. vars is the
// trial's map, or nullptr for a group's search text.
ea_t MatchPattern(ea_t address, const char* text, VarMap* vars);

// [name:width], p at the "[": stores the value read at cursor under name.
// Raises std::logic_error when the inner text yields no name.
uint32_t ReadVar(ea_t cursor, const char* p, int32_t& width, VarMap& vars);
// -m[name], p after the directive: stores cursor under the whole inner text.
uint32_t SetMark(ea_t cursor, const char* p, VarMap& vars);
// -c[text] and -C[text], p after the directive.
void SetComment(ea_t cursor, bool repeatable, const char* p, uint32_t& consumed);
// The address just past the instruction that holds address; address itself
// when nothing decodes there.
ea_t GetInsnEnd(ea_t address);
// -p, -P, -a, -A, p after the directive. Moves cursor past the applied matches.
bool ApplyPatterns(ea_t& cursor, bool repeat, const char* p, uint32_t& consumed);
// -j, -J, -f, -F, p after the directive. Moves cursor past the skipped instructions.
bool SkipGroups(ea_t& cursor, bool repeat, const char* p, uint32_t& consumed);
// Where the instruction at address leads when one of texts recognises it, or BADADDR.
ea_t TestGroup(ea_t address, const std::vector<std::string>& texts);
ea_t TestSearchText(ea_t address, const std::string& text);

}  // namespace dravlen
