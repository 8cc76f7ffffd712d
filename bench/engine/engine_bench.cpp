// Range cleaning throughput over real x86 code, against YARA and a plain pass.
//
// The code is the .text section of a large shared library of this machine
// (libLLVM, or the largest ELF64 file found), read with a small section
// reader and loaded raw into a database. Patterns are drawn from that code:
// 4 to 8 bytes at random offsets, the first byte exact, some later bytes
// "--" and some masked to one nibble (":F0" / ":0F", which YARA writes as
// "8?" / "?B"). Range cleaning runs as the range mode does it
// (CleanAddressRange: a Cancel poll, then CleanAddress's work, at every byte
// address) with no switch set and no replace text, so nothing changes between
// runs. YARA scans the same bytes with the
// same patterns as hex strings of one rule. Both must report the same
// (pattern, address) pairs: their count and an order-free hash are compared.
//
// The cleaning is measured three ways:
//  - "batched": owed Cancel polls go to the host in one ui_wasbreak_n request,
//    answered at once as the terminal UI answers it (its poll only reads a
//    flag). The bench answers it in front of callui from its own user
//    interface, which never cancels.
//  - "single": the bench answers the request with 0, as a host that does not
//    know it would, so the driver polls one by one (two polls per pattern and
//    address).
//  - "unfiltered": the prefilter off, every trial made (on a smaller slice).
//
// Usage: engine_bench [MiB of code, default 16] [path of an ELF64 file, or ""]
//                     [batched: only the batched cleaning and YARA] [patterns]
#include <dlfcn.h>
#include <elf.h>
#include <yara.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "dravhost/ui.h"
#include "engine/cleaner.h"
#include "engine/prefilter.h"
#include "engine/run_state.h"
#include "host/callui.h"
#include "output/messages.h"
#include "output/options.h"
#include "rules/rule_base.h"

namespace {

constexpr ea_t kBase = 0x01000000;

// ---- code -------------------------------------------------------------------

std::vector<uint8_t> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return {};
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum) return {};
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()),
               static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr))))
    return {};
  const Elf64_Shdr& names = sh[eh.e_shstrndx];
  std::string strtab(names.sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(names.sh_offset));
  in.read(strtab.data(), static_cast<std::streamsize>(strtab.size()));
  for (const auto& s : sh) {
    if (s.sh_name >= strtab.size() || std::strcmp(strtab.c_str() + s.sh_name, ".text") != 0)
      continue;
    std::vector<uint8_t> text(s.sh_size);
    in.seekg(static_cast<std::streamoff>(s.sh_offset));
    in.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(text.size()));
    return text;
  }
  return {};
}

std::string FindLargeBinary() {
  std::string best;
  uintmax_t bestSize = 0;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (dir[5] == 'l' && name.rfind("libLLVM", 0) != 0) continue;
      if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      if (e.file_size(ec) > bestSize) {
        bestSize = e.file_size(ec);
        best = e.path().string();
      }
    }
  }
  return best;
}

// ---- patterns ---------------------------------------------------------------

struct Pattern {
  std::string ours;  // our search text
  std::string yara;  // YARA hex string
};

std::vector<Pattern> DrawPatterns(const std::vector<uint8_t>& code, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Pattern> out;
  static const char* hex = "0123456789ABCDEF";
  while (out.size() < count) {
    size_t length = 6 + rng() % 5;
    size_t at = rng() % (code.size() - length);
    Pattern p;
    for (size_t i = 0; i < length; ++i) {
      uint8_t b = code[at + i];
      unsigned roll = rng() % 100;
      if (!p.yara.empty()) p.yara += ' ';
      if (i > 0 && i + 1 < length && roll < 10) {
        p.ours += "--";
        p.yara += "??";
      } else if (i > 0 && roll < 15) {
        p.ours += {hex[b >> 4], hex[b & 15], ':', 'F', '0'};
        p.yara += {hex[b >> 4], '?'};
      } else if (i > 0 && roll < 20) {
        p.ours += {hex[b >> 4], hex[b & 15], ':', '0', 'F'};
        p.yara += {'?', hex[b & 15]};
      } else {
        p.ours += {hex[b >> 4], hex[b & 15]};
        p.yara += {hex[b >> 4], hex[b & 15]};
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

struct Matches {
  uint64_t count = 0;
  uint64_t hash = 0;  // sum of Mix(pattern, offset): independent of order
  void Add(uint64_t pattern, uint64_t offset) {
    ++count;
    hash += Mix(pattern << 32 | offset);
  }
};

// ---- our side ---------------------------------------------------------------

// Never cancels; turns "Pattern p%u found at %X\n" into a match.
class BenchUi : public dravhost::UserInterface {
 public:
  Matches matches;
  ea_t limit = 0;
  void Message(const std::string& text) override {
    // "Pattern p<index> found at <address>\n", read by hand: the bench
    // should spend its time in the cleaning, not in sscanf.
    const char* p = text.c_str();
    if (std::strncmp(p, "Pattern p", 9) != 0) return;
    p += 9;
    unsigned index = 0;
    while (*p >= '0' && *p <= '9') index = index * 10 + static_cast<unsigned>(*p++ - '0');
    if (std::strncmp(p, " found at ", 10) != 0) return;
    p += 10;
    unsigned address = 0;
    for (;; ++p) {
      int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
      if (d < 0) break;
      address = address * 16 + static_cast<unsigned>(d);
    }
    if (address < limit) matches.Add(index, address - kBase);
  }
  void Warning(const std::string&) override {}
  void ShowWaitBox(const std::string&) override {}
  void HideWaitBox() override {}
  bool WasCancelled() override { return false; }
  bool ReadSelection(ea_t*, ea_t*) override { return false; }
  ea_t CurrentAddress() override { return 0; }
  bool AskForm(dravhost::Form*) override { return false; }
};

bool g_answerBatch = false;

}  // namespace

// In front of the kernel's callui: answers the batched poll for BenchUi, which
// never cancels, and forwards the requests the driver makes.
callui_t callui(int what, ...) {
  using Real = callui_t (*)(int, ...);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_Z6calluiiz"));
  va_list va;
  va_start(va, what);
  callui_t answer = 0;
  if (what == ui_wasbreak_n) {
    long count = va_arg(va, long);
    answer = g_answerBatch ? count : 0;
  } else if (what == ui_msg) {
    const char* format = va_arg(va, const char*);
    va_list* args = va_arg(va, va_list*);
    answer = real(what, format, args);
  } else if (what == ui_mbox) {
    int kind = va_arg(va, int);
    if (kind == mbox_hide) {
      answer = real(what, kind);
    } else {
      const char* format = va_arg(va, const char*);
      va_list* args = va_arg(va, va_list*);
      answer = real(what, kind, format, args);
    }
  } else {
    answer = real(what);
  }
  va_end(va);
  return answer;
}

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The range mode over [start, end).
double RunRange(ea_t start, ea_t end) {
  auto t0 = std::chrono::steady_clock::now();
  CleanAddressRange(start, end);
  return Seconds(t0);
}

// ---- YARA -------------------------------------------------------------------

struct YaraRun {
  Matches matches;
  uint64_t limit = 0;
};

int YaraCallback(YR_SCAN_CONTEXT* context, int message, void* data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* run = static_cast<YaraRun*>(user);
  auto* rule = static_cast<YR_RULE*>(data);
  YR_STRING* string;
  yr_rule_strings_foreach(rule, string) {
    unsigned index = static_cast<unsigned>(std::strtoul(string->identifier + 2, nullptr, 10));
    YR_MATCH* match;
    yr_string_matches_foreach(context, string, match) {
      uint64_t offset = static_cast<uint64_t>(match->base + match->offset);
      if (offset < run->limit) run->matches.Add(index, offset);
    }
  }
  return CALLBACK_CONTINUE;
}

YR_RULES* CompileYara(const std::vector<Pattern>& patterns) {
  std::string source = "rule drawn {\n strings:\n";
  for (size_t i = 0; i < patterns.size(); ++i)
    source += "  $s" + std::to_string(i) + " = { " + patterns[i].yara + " }\n";
  source += " condition:\n  any of them\n}\n";
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return nullptr;
  YR_RULES* rules = nullptr;
  if (yr_compiler_add_string(compiler, source.c_str(), nullptr) == 0)
    yr_compiler_get_rules(compiler, &rules);
  yr_compiler_destroy(compiler);
  return rules;
}

void Row(const char* what, double bytes, double seconds) {
  std::printf("  %-34s %9.2f MB/s\n", what, bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  std::string path = argc > 2 && argv[2][0] != '\0' ? argv[2] : FindLargeBinary();
  const bool batchedOnly = argc > 3 && std::strcmp(argv[3], "batched") == 0;
  std::vector<uint8_t> code = ReadText(path);
  if (code.empty()) {
    std::fprintf(stderr, "no .text section read from %s\n", path.c_str());
    return 1;
  }
  if (code.size() > mib << 20) code.resize(mib << 20);
  std::printf("code: %zu bytes of .text from %s\n", code.size(), path.c_str());

  dravhost::NewDatabase();
  dravhost::AddSegment(kBase, static_cast<uint32_t>(code.size()), ".text", code);
  BenchUi ui;
  dravhost::SetUserInterface(&ui);
  Switches = 0;
  yr_initialize();

  // The last bytes are left out of both sides: beyond the segment the host
  // reads 0xFF, while YARA sees no byte at all.
  const size_t scanned = code.size() - 16;
  const ea_t end = kBase + static_cast<ea_t>(scanned);
  ui.limit = end;

  // The memory-bound limit: one plain pass over the bytes.
  auto t0 = std::chrono::steady_clock::now();
  uint64_t sum = 0;
  for (uint8_t b : code) sum += b;
  double plain = Seconds(t0);
  asm volatile("" : : "r"(sum));
  std::printf("plain pass over the bytes: %.1f MB/s\n\n", code.size() / plain / 1e6);

  // The host's part: what every address costs whatever the patterns. The
  // range mode polls Cancel before each address, and CleanAddress polls
  // before its walk (with no pattern, one poll in one request); reading a
  // byte is one call into the kernel.
  t0 = std::chrono::steady_clock::now();
  for (ea_t ea = kBase; ea < end; ++ea) sum += get_byte(ea);
  double oneRead = Seconds(t0);
  asm volatile("" : : "r"(sum));
  t0 = std::chrono::steady_clock::now();
  for (ea_t ea = kBase; ea < end; ++ea) sum += IsCancelled();
  double onePoll = Seconds(t0);
  asm volatile("" : : "r"(sum));
  FreeRules();
  g_answerBatch = true;
  double empty = RunRange(kBase, end);
  std::printf(
      "host floor: get_byte %.1f ns, Cancel poll %.1f ns; range loop with no pattern %.1f ns per "
      "address"
      " (%.1f MB/s)\n\n",
      oneRead / scanned * 1e9, onePoll / scanned * 1e9, empty / scanned * 1e9,
      scanned / empty / 1e6);

  const size_t slice = std::min<size_t>(scanned, size_t{256} << 10);
  bool allSame = true;
  std::vector<size_t> counts = {10, 100, 1000};
  if (argc > 4) counts = {std::strtoul(argv[4], nullptr, 10)};
  for (size_t count : counts) {
    std::vector<Pattern> patterns = DrawPatterns(code, count, 1234 + static_cast<uint32_t>(count));
    FreeRules();
    for (size_t i = 0; i < patterns.size(); ++i) {
      std::string name = "p" + std::to_string(i);
      PatternTable.Insert(name, std::make_unique<CPattern>(name, patterns[i].ours, "", false));
    }

    std::printf("%zu patterns\n", count);
    CurrentRun().prefilterEnabled = true;
    g_answerBatch = true;
    ui.matches = Matches{};
    double batched = RunRange(kBase, end);
    Matches ours = ui.matches;
    Row("cleaning, batched polls", scanned, batched);
    {
      // The prefilter's own share: the scan for the addresses with a
      // candidate, and the candidates there, as the range mode finds them.
      Prefilter prefilter;
      prefilter.Sync();
      std::vector<uint32_t> candidates;
      size_t total = 0;
      t0 = std::chrono::steady_clock::now();
      for (ea_t ea = kBase; ea < end; ++ea) {
        ea = prefilter.NextCandidate(ea, end - ea > 1024 ? ea + 1024 : end);
        if (ea == end) break;
        prefilter.Candidates(ea, candidates);
        total += candidates.size();
      }
      double alone = Seconds(t0);
      std::printf("  %-34s %9.1f ns per address, %zu trials run\n", "of which the prefilter",
                  alone / scanned * 1e9, total);
    }
    if (!batchedOnly) {
      g_answerBatch = false;
      double single = RunRange(kBase, kBase + static_cast<ea_t>(slice));
      Row("cleaning, single polls (256 KiB)", slice, single);

      CurrentRun().prefilterEnabled = false;
      double unfiltered = RunRange(kBase, kBase + static_cast<ea_t>(slice));
      Row("cleaning, unfiltered (256 KiB)", slice, unfiltered);
      CurrentRun().prefilterEnabled = true;
    }

    YR_RULES* rules = CompileYara(patterns);
    if (!rules) {
      std::fprintf(stderr, "YARA did not compile the patterns\n");
      return 1;
    }
    YaraRun yara;
    yara.limit = scanned;
    t0 = std::chrono::steady_clock::now();
    yr_rules_scan_mem(rules, code.data(), code.size(), 0, YaraCallback, &yara, 0);
    double yaraTime = Seconds(t0);
    yr_rules_destroy(rules);
    Row("YARA", scanned, yaraTime);

    std::printf("  cleaning/YARA %.2f, cleaning/plain %.3f\n", yaraTime / batched, plain / batched);
    bool same = ours.count == yara.matches.count && ours.hash == yara.matches.hash;
    allSame = allSame && same;
    std::printf("  matches: cleaning %llu (hash %016llx), YARA %llu (hash %016llx): %s\n\n",
                static_cast<unsigned long long>(ours.count),
                static_cast<unsigned long long>(ours.hash),
                static_cast<unsigned long long>(yara.matches.count),
                static_cast<unsigned long long>(yara.matches.hash), same ? "same" : "DIFFERENT");
  }
  yr_finalize();
  FreeRules();
  dravhost::SetUserInterface(nullptr);
  dravhost::CloseDatabase();
  return allSame ? 0 : 1;
}
