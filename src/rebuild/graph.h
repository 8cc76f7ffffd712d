// The flow graph builder. (Declarations to be completed by the rebuilder.)
#pragma once

// Frees the texts of LabelMap and NoteMap and empties both.
void ClearRebuildMaps();
