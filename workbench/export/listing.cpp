// The host-style listing of the database.
//
// The listing walks the addresses of each segment in order and prints one
// line per item, folding what would otherwise be long and useless:
//   - a run of bytes with the hidden bit becomes one "; [N BYTES: HIDDEN]" line;
//   - a run of bytes without a value becomes one "db N dup(?)" line.
// Before an item that a jump, branch or call reaches, or that has a name, it
// prints an empty prefix line and a label line with up to four referencing
// addresses; a function opens with "NAME proc near" in place of the label and
// closes with "NAME endp" after its last item. Comments come after the item text: its own regular
// comment, its own repeatable comment, then the repeatable comments of the addresses it refers to,
// the first on the item's line and the others each on a line below.
#include "export/listing.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "dravhost/database.h"
#include "dravhost/names.h"
#include "files/output_file.h"

namespace wb::exporter {
namespace {

constexpr size_t kShownBytes = 6;       // bytes shown on an item's line
constexpr size_t kBytesColumn = 18;     // width of the bytes column
constexpr size_t kCommentColumn = 40;   // comments start here within the text
constexpr size_t kShownXrefs = 4;       // referencing addresses on a label line
constexpr size_t kMaxNameShown = 4200;  // the loaders' longest name, a suffix, the end

std::string Hex8(ea_t ea) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08X", ea);
  return buf;
}

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// "db" operand in the host's style: 5, 41h, 0EBh.
std::string DbValue(uint8_t v) {
  char buf[8];
  if (v < 10) {
    std::snprintf(buf, sizeof buf, "%u", v);
  } else {
    std::snprintf(buf, sizeof buf, (v >> 4) >= 10 ? "0%Xh" : "%Xh", v);
  }
  return buf;
}

bool HasValue(ea_t ea) {
  return (get_flags_ex(ea, 0) & FF_IVL) != 0;
}
bool IsHidden(ea_t ea) {
  return (dravhost::GetAbits(ea) & AFL_HIDDEN) != 0;
}

bool IsCodeRef(dravhost::XrefKind kind) {
  return kind == dravhost::XrefKind::JumpNear || kind == dravhost::XrefKind::JumpCond ||
         kind == dravhost::XrefKind::Call;
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Segment(const dravhost::Segment& seg, ea_t from, ea_t to) {
    prefix_name_ = seg.name.empty() ? "seg" : seg.name;
    if (from == seg.start) {
      Line(seg.start, "; Segment " + prefix_name_ + " " + Hex8(seg.start) + "-" + Hex8(seg.end) +
                          (seg.executable ? " (code)" : " (data)"));
    }
    ea_t ea = from;
    bool first = true;
    while (ea < to) {
      if (IsHidden(ea)) {
        ea_t end = ea;
        while (end < seg.end && IsHidden(end)) ++end;
        char text[64];
        std::snprintf(text, sizeof text, "; [%08X BYTES: HIDDEN]", end - ea);
        std::string comments = Comments(ea, {});
        for (size_t at; (at = comments.find('\n')) != std::string::npos;) {
          comments.replace(at, 1, "  ");
        }
        Line(ea, text + comments);
        ea = end;
        first = false;
        continue;
      }
      if (!HasValue(ea)) {
        ea_t end = ea;
        while (end < seg.end && !HasValue(end) && !IsHidden(end)) ++end;
        Labels(ea, first);
        char text[64];
        if (end - ea == 1) {
          std::snprintf(text, sizeof text, "db ?");
        } else {
          std::snprintf(text, sizeof text, "db %Xh dup(?)", end - ea);
        }
        Item(ea, {}, text, Comments(ea, {}));
        ea = end;
        first = false;
        continue;
      }
      flags_t cls = get_flags_ex(ea, 0) & MS_CLS;
      ea_t end = cls == FF_TAIL ? ea + 1 : std::min<ea_t>(get_item_end(ea), seg.end);
      if (end <= ea) end = ea + 1;
      // An item is cut short where hidden or value-less bytes begin inside it.
      for (ea_t a = ea + 1; a < end; ++a) {
        if (IsHidden(a) || !HasValue(a)) {
          end = a;
          break;
        }
      }
      const auto function = dravhost::FunctionAt(ea);
      const bool starts_function = function && function->start == ea;
      Labels(ea, first, starts_function);
      std::vector<uint8_t> bytes;
      for (ea_t a = ea; a < end; ++a) bytes.push_back(get_byte(a));
      std::string text = cls == FF_TAIL ? "db " + DbValue(get_byte(ea)) : ItemText(ea);
      Item(ea, bytes, text, Comments(ea, References(ea)));
      // A function whose start is hidden has no proc line to close.
      if (function && function->end == end && !IsHidden(function->start)) {
        Line(ea, dravhost::FunctionName(function->start) + " endp");
      }
      ea = end;
      first = false;
    }
  }

 private:
  void Line(ea_t ea, const std::string& rest) {
    std::string line = prefix_name_ + ":" + Hex8(ea);
    if (!rest.empty()) line += " " + rest;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *out_ += line + "\n";
  }

  // The label line before an item; at a function's start it opens the
  // function: "NAME proc near", closed by "NAME endp" after its last item.
  void Labels(ea_t ea, bool first, bool starts_function = false) {
    std::string label = starts_function ? dravhost::FunctionName(ea) : LabelOf(ea);
    if (label.empty()) return;
    if (!first) Line(ea, "");
    std::vector<std::string> refs;
    for (const dravhost::Xref& x : dravhost::XrefsTo(ea)) {
      if (!IsCodeRef(x.kind)) continue;
      refs.push_back(Hex8(x.from) + (x.kind == dravhost::XrefKind::Call ? "p" : "j"));
    }
    std::string text = starts_function ? label + " proc near" : label + ":";
    if (!refs.empty()) {
      text = Pad(text, kCommentColumn) + "; CODE XREF:";
      for (size_t i = 0; i < refs.size() && i < kShownXrefs; ++i) text += " " + refs[i];
      if (refs.size() > kShownXrefs) text += " ...";
    }
    Line(ea, text);
  }

  // The addresses an item refers to other than by plain flow.
  static std::vector<ea_t> References(ea_t ea) {
    std::vector<ea_t> out;
    for (const dravhost::Xref& x : dravhost::XrefsFrom(ea)) {
      if (x.kind != dravhost::XrefKind::Flow) out.push_back(x.to);
    }
    return out;
  }

  static std::string Comments(ea_t ea, const std::vector<ea_t>& refs) {
    std::vector<std::string> texts;
    for (bool repeatable : {false, true}) {
      std::string own = dravhost::GetComment(ea, repeatable);
      if (!own.empty()) texts.push_back(own);
    }
    for (ea_t to : refs) {
      std::string shown = dravhost::GetComment(to, true);
      if (!shown.empty() && to != ea) texts.push_back(shown);
    }
    std::string out;
    for (const std::string& t : texts) out += "\n; " + t;
    return out;
  }

  // Writes the item's line; comments arrive as "\n; a\n; b" and go first
  // behind the text, then each on a line of its own under the text column.
  void Item(ea_t ea, const std::vector<uint8_t>& bytes, const std::string& text,
            const std::string& comments) {
    std::string shown;
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
      std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
      shown += buf;
    }
    if (bytes.size() > kShownBytes) shown += "+";
    std::string line = Pad(shown, kBytesColumn) + text;
    size_t at = 0;
    bool first = true;
    while (at < comments.size()) {
      size_t next = comments.find('\n', at + 1);
      std::string comment =
          comments.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (first) {
        line = Pad(line, kBytesColumn + kCommentColumn) + comment;
        Line(ea, line);
        first = false;
      } else {
        Line(ea, Pad("", kBytesColumn + kCommentColumn) + comment);
      }
      if (next == std::string::npos) break;
      at = next;
    }
    if (first) Line(ea, line);
  }

  std::string* out_;
  std::string prefix_name_;
};

}  // namespace

std::string ItemText(ea_t ea) {
  flags_t flags = get_flags_ex(ea, 0);
  if (!(flags & FF_IVL)) return "db ?";
  char buf[1024] = {};
  if (generate_disasm_line(ea, buf, sizeof buf, 0)) {
    tag_remove(buf, buf, sizeof buf);
    std::string text = buf;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (!text.empty()) return text;
  }
  return "db " + DbValue(get_byte(ea));
}

std::string LabelOf(ea_t ea) {
  char name[kMaxNameShown];
  return get_name(BADADDR, ea, name, sizeof name) ? name : "";
}

std::string RenderListing(const ListingRange& range) {
  std::string out;
  Writer writer(&out);
  for (const dravhost::Segment& seg : dravhost::Segments()) {
    ea_t from = std::max(range.start, seg.start);
    ea_t to = std::min(range.end, seg.end);
    if (from >= to) continue;
    writer.Segment(seg, from, to);
  }
  return out;
}

bool WriteListing(const std::string& path, const ListingRange& range, std::string* error) {
  std::string text = RenderListing(range);
  return files::WriteOutputFile(path, text, error);
}

}  // namespace wb::exporter
