// Output for scripts (--json): one JSON document on standard output, written
// with nlohmann's JSON library. Objects keep their keys in the order they
// were set, so a document reads in the same order as the text it replaces.
//
// Conventions shared by every --json output of the command:
// - addresses are JSON numbers (a 32-bit address always fits exactly);
// - counts are numbers, names and texts strings;
// - a field that has no value is left out, never written as null.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

namespace cli {

using Json = nlohmann::ordered_json;

// The document, indented by two, and a line feed, through WriteAndFlush
// (a failed write to standard output becomes exit status 4 at the end).
// Texts that are not valid UTF-8 (names and bytes from rule files and
// binaries can be anything) are written with U+FFFD in place of the bad
// bytes rather than failing.
void WriteJson(std::FILE* file, const Json& document);

// The same as a string, without the final line feed.
std::string JsonText(const Json& document);

}  // namespace cli
