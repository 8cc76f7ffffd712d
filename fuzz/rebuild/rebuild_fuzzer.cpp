// Fuzzes RebuildCode over random code: no input may crash, hang or leak, and
// the listing must hold together.
//
// Input: byte 0 chooses options (bit 0: start outside the bytes, at BADADDR;
// bit 1: press Cancel after byte 3 polls), bytes 1-2 the start offset, byte 3
// the poll count, the rest (up to kMaxCode bytes) the code at 0x1000. The rebuild runs in debug
// mode, so that NoteMap names every node afterwards and each instruction line ends in its node's
// note. Checked on the listing:
//  - the graph section has count rows of count cells, and the order section
//    lists count entries;
//  - every block is label lines, one instruction line, conditional jump lines
//    and at most one jump line;
//  - every jump and conditional jump line names the address of a node;
//  - a node with a block that such a line names has its own label line
//    directly in front of its instruction line.
// Build with -DDRAVLEN_FUZZ=ON and clang; a crash input given as an argument
// replays it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "dravhost/ui.h"
#include "output/options.h"
#include "rebuild/graph.h"
#include "rebuild/listing.h"
#include "support/recording_ui.h"

using dravlen::ClearRebuildMaps;
using dravlen::ConditionMnemonic;
using dravlen::DebugMode;
using dravlen::NoteMap;
using dravlen::RebuildCode;
using dravlen::Switches;

namespace {

constexpr ea_t kBase = 0x1000;
// The code bytes an input holds at most: room for chains, loops and forks of
// dozens of instructions. The walk makes code at every node it reaches, and
// on overlapping junk (jz $+3 over and over) each node's analysis runs down
// the rest of the chain, so the cost of an input grows with the square of its
// code: at 4,096 bytes the slowest inputs took a tenth of a second and the
// target ran a few hundred inputs a second; at 128 over a thousand.
constexpr size_t kMaxCode = 128;

void Check(bool ok, const char* what, const std::string& listing) {
  if (ok) return;
  std::fprintf(stderr, "broken listing: %s\n%s\n", what, listing.c_str());
  std::abort();
}

// A private folder for one input's listing, removed again after the input:
// libFuzzer may leave without running exit handlers.
// One scratch folder for the whole process, made at the first input and
// removed at exit; each input's listing file is removed after it is read.
class OutputFolder {
 public:
  OutputFolder() {
    char dir[] = "/tmp/rebuild-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
  }
  ~OutputFolder() { rmdir(dir_.c_str()); }
  std::string Path() const { return dir_ + "/out.txt"; }

 private:
  std::string dir_;
};

const std::string& OutputPath() {
  static const OutputFolder folder;
  static const std::string path = folder.Path();
  return path;
}

std::string ReadAll(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// "loc_1A2B" at the start of text -> 0x1A2B; false when it is not that.
bool ParseLabel(const std::string& text, ea_t* address) {
  if (text.rfind("loc_", 0) != 0 || text.size() == 4) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str() + 4, &end, 16);
  if (*end != '\0') return false;
  *address = static_cast<ea_t>(value);
  return true;
}

bool IsNode(ea_t address) {
  return NoteMap.count(address) != 0;
}

void CheckListing(const std::string& listing) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) return;  // a failed rebuild writes nothing
  Check(listing.back() == '\n', "no final line feed", listing);

  // Debug sections.
  size_t i = 0;
  Check(lines[i++] == "; Builded graph", "graph heading", listing);
  size_t count = 0;
  while (i < lines.size() && lines[i] != "; Output order:") {
    ++count;
    ++i;
  }
  for (size_t r = 1; r <= count; ++r)
    Check(lines[r].size() == 2 + 3 * count, "graph row length", listing);
  Check(i < lines.size(), "order heading", listing);
  ++i;
  Check(i < lines.size() && lines[i].rfind("; ", 0) == 0, "order line", listing);
  size_t entries = 0;
  for (char c : lines[i].substr(2)) entries += c == ' ';
  Check(entries == count, "order length", listing);
  ++i;

  // Blocks.
  std::set<ea_t> named, labelled_blocks, blocks;
  std::string previous;
  bool in_block = false;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    Check(line.empty() || line[0] != ';', "debug line among blocks", listing);
    ea_t address;
    if (!line.empty() && line.back() == ':') {
      Check(ParseLabel(line.substr(0, line.size() - 1), &address), "label line", listing);
      in_block = false;
      previous = line;
      continue;
    }
    Check(!line.empty() && line[0] == '\t', "line without a tab", listing);
    size_t note = line.rfind("\t;0x");
    if (note != std::string::npos && note > 0) {
      // An instruction line: its note names its node.
      address = static_cast<ea_t>(std::strtoul(line.c_str() + note + 4, nullptr, 16));
      auto it = NoteMap.find(address);
      Check(it != NoteMap.end() && line.substr(note + 2) == it->second, "note", listing);
      // Texts shorter than 48 are padded to 48; longer ones are followed at once.
      Check(note - 1 >= 48, "note column", listing);
      Check(blocks.insert(address).second, "two blocks for one node", listing);
      char own[32];
      std::snprintf(own, sizeof own, "loc_%X:", address);
      if (previous == own) labelled_blocks.insert(address);
      in_block = true;
      previous = line;
      continue;
    }
    Check(in_block, "jump line outside a block", listing);
    std::string target;
    if (line.rfind("\tjmp     ", 0) == 0) {
      target = line.substr(9);
    } else {
      Check(line.size() > 8, "short jump line", listing);
      std::string mnemonic = line.substr(1, 7);
      bool known = mnemonic == "jecxz  ";
      for (int code = 0x70; code <= 0x7F; ++code) known |= mnemonic == ConditionMnemonic(code);
      Check(known, "conditional mnemonic", listing);
      target = line.substr(8);
    }
    Check(ParseLabel(target, &address), "jump target", listing);
    Check(IsNode(address), "jump to an address that is no node", listing);
    named.insert(address);
    previous = line;
  }
  for (ea_t address : named) {
    if (blocks.count(address))
      Check(labelled_blocks.count(address) != 0, "named block without labels", listing);
  }
}

// Presses Cancel after a number of polls as the recording interface does,
// without keeping an event per poll: the walk polls at every node, and
// nothing here reads the events.
class PollingUi : public support::RecordingUi {
 public:
  bool WasCancelled() override {
    const long made_before = polls++;
    return cancel_after_polls >= 0 && made_before >= cancel_after_polls;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint8_t options = data[0];
  size_t offset = data[1] | (size_t{data[2]} << 8);
  long polls = data[3];
  std::vector<uint8_t> code(data + 4, data + std::min(size, 4 + kMaxCode));

  dravhost::NewDatabase();
  if (!code.empty()) dravhost::AddSegment(kBase, static_cast<uint32_t>(code.size()), ".text", code);
  PollingUi ui;
  ui.cancel_after_polls = (options & 2) ? polls : -1;
  dravhost::SetUserInterface(&ui);
  Switches = DebugMode;  // no WriteLog: nothing goes to the current folder

  ea_t start = (options & 1) ? BADADDR : kBase + static_cast<ea_t>(offset % (code.size() + 1));
  std::string listing;
  bool ok;
  ok = RebuildCode(start, OutputPath().c_str());
  listing = ReadAll(OutputPath());
  unlink(OutputPath().c_str());
  if (!ok) Check(listing.empty(), "a failed rebuild wrote", listing);
  CheckListing(listing);

  ClearRebuildMaps();
  dravhost::SetUserInterface(nullptr);
  dravhost::CloseDatabase();
  return 0;
}
