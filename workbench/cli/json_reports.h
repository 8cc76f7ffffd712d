// The --json documents of the commands that list what the database holds:
// patches, functions and xrefs. docs/guide.md lists their fields; the text
// forms of the same lists are in store/patches.h and export/xref_report.h.
#pragma once

#include <vector>

#include "addresses.h"
#include "json_writer.h"
#include "store/patches.h"

namespace cli {

// {"patches": [{"start", "end", "size", "old", "new", "runs"}],
//  "runs": [{"id", "time", "answers", "outcome" (when it did not run to its end), "changed"}]}
// The runs are those the text names: each one that made a listed patch, and
// each one that did not run to its end.
Json PatchesJson(const std::vector<wb::store::PatchRun>& patches,
                 const wb::store::Project& project);

// {"functions": [{"start", "end", "name"}]}: those that overlap range.
Json FunctionsJson(const AddressRange& range);

// {"address", "name", "referenced_by": [...], "refers_to": [...]}, each
// reference {"address", "kind", "name", "text"}; a name only where there
// is one.
Json XrefsJson(ea_t ea);

}  // namespace cli
