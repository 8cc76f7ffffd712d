/*
 * Builds the text report of references to and from one address: DescribeXrefs prints the address
 * and its name, then Section lists incoming references by their source and outgoing ones by their
 * target. Each line pads the kind and the name into fixed columns and ends with the item text from
 * ItemText. NameOfAddress tries LabelOf first, then the nearest lower name.
 */
#include "export/xref_report.h"

#include <cstdio>
#include <iterator>

#include "dravhost/database.h"
#include "export/listing.h"

namespace wb::exporter {
namespace {

constexpr size_t kKindWidth = 10;
constexpr size_t kNameWidth = 20;

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

void Section(std::string* out, const char* title, const std::vector<dravhost::Xref>& xrefs,
             bool incoming) {
  *out += title;
  *out += "\n";
  // An empty list still prints its title, followed by "none".
  if (xrefs.empty()) *out += "  none\n";
  for (const dravhost::Xref& x : xrefs) {
    // Incoming references show their source address, outgoing ones their target.
    const ea_t other = incoming ? x.from : x.to;
    char address[16];
    std::snprintf(address, sizeof address, "  %08X  ", other);
    std::string line = address + Pad(XrefKindText(x.kind), kKindWidth) + " " +
                       Pad(NameOfAddress(other), kNameWidth) + " " + ItemText(other);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *out += line + "\n";
  }
}

}  // namespace

const char* XrefKindText(dravhost::XrefKind kind) {
  switch (kind) {
    case dravhost::XrefKind::Flow:
      return "flow";
    case dravhost::XrefKind::JumpNear:
      return "jump";
    case dravhost::XrefKind::JumpCond:
      return "cond jump";
    case dravhost::XrefKind::Call:
      return "call";
    case dravhost::XrefKind::DataRead:
      // DataRead, like any kind not named above, reaches the "data" return.
      break;
  }
  return "data";
}

std::string NameOfAddress(ea_t ea) {
  if (std::string label = LabelOf(ea); !label.empty()) return label;
  const dravhost::Segment* segment = dravhost::SegmentAt(ea);
  if (segment == nullptr) return {};
  const auto& names = dravhost::Names();
  // The entry before the first name above ea is the nearest at or below it: with "start" at
  // 00401000, ea 00401008 gives "start+8".
  auto above = names.upper_bound(ea);
  if (above == names.begin()) return {};
  const auto& [named, name] = *std::prev(above);
  // A name below the segment's start lies in another segment, so none is given.
  if (named < segment->start) return {};
  char offset[16];
  std::snprintf(offset, sizeof offset, "+%X", ea - named);
  return name + offset;
}

std::string DescribeXrefs(ea_t ea) {
  char address[16];
  std::snprintf(address, sizeof address, "%08X", ea);
  std::string out = address;
  if (std::string name = NameOfAddress(ea); !name.empty()) out += " " + name;
  out += "\n";
  Section(&out, "Referenced by:", dravhost::XrefsTo(ea), true);
  Section(&out, "Refers to:", dravhost::XrefsFrom(ea), false);
  return out;
}

}  // namespace wb::exporter
