#include "coverage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dravhost/database.h"

namespace analysis_measure {
namespace {

// " 8049000:\tf3 0f 1e fb          \tendbr32" -> the address, the byte count
// and whether the text is "(bad)". False for every other line.
bool ParseLine(const std::string& line, SweptInsn* out) {
  size_t colon = line.find(":\t");
  if (colon == std::string::npos) return false;
  size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos || first >= colon) return false;
  char* end = nullptr;
  std::string address = line.substr(first, colon - first);
  unsigned long ea = std::strtoul(address.c_str(), &end, 16);
  if (*end != '\0') return false;
  size_t bytes_at = colon + 2;
  size_t tab = line.find('\t', bytes_at);
  std::string bytes =
      line.substr(bytes_at, tab == std::string::npos ? std::string::npos : tab - bytes_at);
  uint32_t count = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(bytes[i])) &&
        std::isxdigit(static_cast<unsigned char>(bytes[i + 1]))) {
      ++count;
      ++i;
    }
  }
  if (count == 0) return false;
  out->ea = static_cast<ea_t>(ea);
  out->length = count;
  out->bad = tab != std::string::npos && line.find("(bad)", tab) != std::string::npos;
  return true;
}

flags_t FlagsAt(ea_t ea) {
  return get_flags_ex(ea, 0);
}

bool IsHead(ea_t ea) {
  return (FlagsAt(ea) & MS_CLS) == FF_CODE;
}

// The head flags of the item holding ea (its own when it is a head).
flags_t ItemFlags(ea_t ea) {
  return FlagsAt(prev_not_tail(ea));
}

bool InAlignment(ea_t ea) {
  flags_t f = ItemFlags(ea);
  return (f & MS_CLS) == FF_DATA && (f & dravhost::kAlignFlag);
}

bool InTable(ea_t ea) {
  flags_t f = ItemFlags(ea);
  return (f & MS_CLS) == FF_DATA && !(f & dravhost::kAlignFlag);
}

bool IsBranchTarget(ea_t ea) {
  for (const dravhost::Xref& x : dravhost::XrefsTo(ea)) {
    if (x.kind != dravhost::XrefKind::Flow && x.kind != dravhost::XrefKind::DataRead) return true;
  }
  return false;
}

}  // namespace

std::vector<SweptInsn> SweepWithObjdump(const std::string& path, std::string* error) {
  std::vector<SweptInsn> out;
  std::string command = "objdump -d -w '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    *error = "cannot run objdump";
    return out;
  }
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe.get())) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    SweptInsn insn;
    if (ParseLine(line, &insn)) out.push_back(insn);
    line.clear();
  }
  int status = pclose(pipe.release());
  if (status != 0 || out.empty()) {
    *error = "objdump -d " + path + " failed or found no code";
    out.clear();
  }
  std::sort(out.begin(), out.end(),
            [](const SweptInsn& a, const SweptInsn& b) { return a.ea < b.ea; });
  return out;
}

Figures Compare(const std::vector<SweptInsn>& sweep, size_t examples) {
  Figures f;
  bool out_of_step = false;  // objdump is still decoding data or its aftermath
  for (const SweptInsn& insn : sweep) {
    ++f.swept;
    if (insn.bad) {
      ++f.bad;
      out_of_step = true;
      continue;
    }
    if (InAlignment(insn.ea)) {
      ++f.in_alignment;
      // Padding is aligned to the code after it; objdump's last padding
      // instruction reaching past it is out of step.
      if (!InAlignment(insn.ea + insn.length - 1)) out_of_step = !IsHead(insn.ea + insn.length);
      continue;
    }
    bool covers_data = false;
    for (uint32_t i = 0; i < insn.length; ++i) {
      if (InTable(insn.ea + i)) covers_data = true;
    }
    if ((FlagsAt(insn.ea) & MS_CLS) == FF_UNK) {
      for (uint32_t i = 1; i < insn.length; ++i) {
        if (IsHead(insn.ea + i) && IsBranchTarget(insn.ea + i)) covers_data = true;
      }
    }
    if (covers_data || (out_of_step && !IsHead(insn.ea))) {
      ++f.in_data;
      out_of_step = true;
      continue;
    }
    out_of_step = false;
    ++f.counted;
    if (IsHead(insn.ea)) {
      ++f.covered;
    } else if (f.missed_examples.size() < examples) {
      f.missed_examples.push_back(insn.ea);
    }
    // objdump reads wait (9B) and the x87 instruction after it as one
    // (fstsw ax is 9B DF E0), Zydis as two: the same bytes, split otherwise.
    const uint32_t first =
        get_byte(insn.ea) == 0x9B && get_item_end(insn.ea) == insn.ea + 1 ? 2 : 1;
    for (uint32_t i = first; i < insn.length; ++i) {
      if (IsHead(insn.ea + i)) {
        ++f.misaligned;
        if (f.misaligned_examples.size() < examples) f.misaligned_examples.push_back(insn.ea + i);
      }
    }
  }
  return f;
}

}  // namespace analysis_measure
