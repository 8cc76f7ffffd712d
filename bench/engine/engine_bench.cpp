// Range cleaning throughput over real x86 code, against Hyperscan, YARA and a
// plain pass.
//
// The code is the .text sections of the large shared libraries of this
// machine (libLLVM first, then the next largest ELF64 files, up to the size
// asked for), read with a small section reader and loaded raw into a
// database. Patterns are drawn from that code:
// 4 to 8 bytes at random offsets, the first byte exact, some later bytes
// "--" and some masked to one nibble (":F0" / ":0F", which YARA writes as
// "8?" / "?B"). Range cleaning runs as the range mode does it
// (CleanAddressRange: a Cancel poll, then CleanAddress's work, at every byte
// address) with no switch set and no replace text, so nothing changes between
// runs. YARA scans the same bytes with the
// same patterns as hex strings of one rule, Hyperscan (block mode) as one
// database of byte regular expressions ("--" is ".", ":F0" a class of 16
// bytes). All must report the same (pattern, address) pairs: their count and
// an order-free hash are compared. The plain pass is memchr over the bytes
// for their rarest value: what reading them costs, the memory's limit.
//
// Each side runs several rounds in turn and the best time of each is kept.
// The cleaning is measured three ways:
//  - "batched": owed Cancel polls go to the host in one ui_wasbreak_n request,
//    or with the found line after them in one ui_wasbreak_n_msg request,
//    answered at once as the terminal UI answers it (its poll only reads a
//    flag). The bench answers the first in front of callui from its own user
//    interface, which never cancels; the kernel answers the second from it.
//  - "single": the bench answers both requests with 0, as a host that does
//    not know them would, so the driver polls one by one (two polls per
//    pattern and address).
//  - "unfiltered": the prefilter off, every trial made (on a smaller slice).
//
// Usage: engine_bench [MiB of code, default 64] [path of an ELF64 file, or ""]
//                     [batched: only the batched cleaning and the scanners;
//                      cleaning: only the batched cleaning, for a profiler]
//                     [patterns] [rounds, default 3]
// With ENGINE_BENCH_CLOCK=cpu every time is processor time, not wall time.
#include <dlfcn.h>
#include <elf.h>
#include <hs/hs.h>
#include <yara.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

using dravlen::CleanAddressRange;
using dravlen::CPattern;
using dravlen::CurrentRun;
using dravlen::FreeRules;
using dravlen::IsCancelled;
using dravlen::PatternTable;
using dravlen::Prefilter;
using dravlen::Switches;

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

// The regular files of the library and program folders, libLLVM first, then
// by size, largest first.
std::vector<std::string> LargeBinaries() {
  struct File {
    bool llvm;
    uintmax_t size;
    std::string path;
  };
  std::vector<File> files;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      const uintmax_t size = e.file_size(ec);
      if (ec || size < (uintmax_t{1} << 20)) continue;
      files.push_back(
          File{e.path().filename().string().rfind("libLLVM", 0) == 0, size, e.path().string()});
    }
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return a.llvm != b.llvm ? a.llvm : a.size != b.size ? a.size > b.size : a.path < b.path;
  });
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(std::move(f.path));
  return out;
}

// ---- patterns ---------------------------------------------------------------

struct Pattern {
  std::string ours;  // our search text
  std::string yara;  // YARA hex string
  std::string hs;    // Hyperscan expression
  size_t length = 0;
};

std::string HsByte(unsigned b) {
  static const char* hex = "0123456789ABCDEF";
  return {'\\', 'x', hex[b >> 4], hex[b & 15]};
}

// The class of the bytes that equal b under mask.
std::string HsClass(unsigned b, unsigned mask) {
  std::string out = "[";
  for (unsigned v = 0; v < 256; ++v)
    if ((v & mask) == (b & mask)) out += HsByte(v);
  return out + "]";
}

std::vector<Pattern> DrawPatterns(const std::vector<uint8_t>& code, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Pattern> out;
  static const char* hex = "0123456789ABCDEF";
  while (out.size() < count) {
    size_t length = 6 + rng() % 5;
    size_t at = rng() % (code.size() - length);
    Pattern p;
    p.length = length;
    for (size_t i = 0; i < length; ++i) {
      uint8_t b = code[at + i];
      unsigned roll = rng() % 100;
      if (!p.yara.empty()) p.yara += ' ';
      if (i > 0 && i + 1 < length && roll < 10) {
        p.ours += "--";
        p.yara += "??";
        p.hs += ".";
      } else if (i > 0 && roll < 15) {
        p.ours += {hex[b >> 4], hex[b & 15], ':', 'F', '0'};
        p.yara += {hex[b >> 4], '?'};
        p.hs += HsClass(b, 0xF0);
      } else if (i > 0 && roll < 20) {
        p.ours += {hex[b >> 4], hex[b & 15], ':', '0', 'F'};
        p.yara += {'?', hex[b & 15]};
        p.hs += HsClass(b, 0x0F);
      } else {
        p.ours += {hex[b >> 4], hex[b & 15]};
        p.yara += {hex[b >> 4], hex[b & 15]};
        p.hs += HsByte(b);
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
    // The text ends in its NUL, so the digit loops stop there; the fixed
    // parts are compared once the length is known to hold them.
    const char* p = text.c_str();
    const char* const end = p + text.size();
    if (text.size() < 9 + 10 || std::memcmp(p, "Pattern p", 9) != 0) return;
    p += 9;
    unsigned index = 0;
    while (*p >= '0' && *p <= '9') index = index * 10 + static_cast<unsigned>(*p++ - '0');
    if (end - p < 10 || std::memcmp(p, " found at ", 10) != 0) return;
    p += 10;
    // The address runs up to the line's end: upper-case hex digits, each
    // read without a branch ('0'-'9' are 0x30-0x39, 'A'-'F' 0x41-0x46). A
    // line of another shape gives another address, and the bench reports
    // different matches.
    const char* const last = end[-1] == '\n' ? end - 1 : end;
    unsigned address = 0;
    for (; p < last; ++p) {
      const unsigned c = static_cast<unsigned char>(*p);
      address = address * 16 + (c & 0xF) + 9 * (c >> 6);
    }
    if (address < limit) matches.Add(index, address - kBase);
  }
  void Warning(const std::string&) override {}
  void ShowWaitBox(const std::string&) override {}
  void HideWaitBox() override {}
  bool WasCancelled() override { return false; }
  long PollCancel(long count) override { return count; }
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
  } else if (what == ui_wasbreak_n_msg) {
    // The kernel's own answer: BenchUi's polls, then the line.
    long count = va_arg(va, long);
    const char* line = va_arg(va, const char*);
    answer = g_answerBatch ? real(what, count, line) : 0;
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

// Seconds on the wall clock, or with ENGINE_BENCH_CLOCK=cpu the process's
// processor time, which a busy machine disturbs less (every thread counts).
double Now() {
  static const bool cpu = [] {
    const char* clock = std::getenv("ENGINE_BENCH_CLOCK");
    return clock && std::strcmp(clock, "cpu") == 0;
  }();
  timespec ts{};
  clock_gettime(cpu ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(double since) {
  return Now() - since;
}

// The range mode over [start, end).
double RunRange(ea_t start, ea_t end) {
  auto t0 = Now();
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

// ---- Hyperscan --------------------------------------------------------------

struct HsRun {
  Matches matches;
  uint64_t limit = 0;
  const std::vector<Pattern>* patterns = nullptr;
};

int HsCallback(unsigned id, unsigned long long, unsigned long long to, unsigned, void* user) {
  auto* run = static_cast<HsRun*>(user);
  // Every pattern has a fixed length: it starts that many bytes before its end.
  const uint64_t from = to - (*run->patterns)[id].length;
  if (from < run->limit) run->matches.Add(id, from);
  return 0;
}

hs_database_t* CompileHyperscan(const std::vector<Pattern>& patterns) {
  std::vector<const char*> expressions;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < patterns.size(); ++i) {
    expressions.push_back(patterns[i].hs.c_str());
    flags.push_back(HS_FLAG_DOTALL);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                       &error) != HS_SUCCESS) {
    std::fprintf(stderr, "Hyperscan: %s\n", error ? error->message : "no database");
    hs_free_compile_error(error);
    return nullptr;
  }
  return db;
}

void Row(const char* what, double bytes, double seconds) {
  std::printf("  %-34s %9.2f MB/s\n", what, bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t want = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) << 20;
  const bool cleaningOnly = argc > 3 && std::strcmp(argv[3], "cleaning") == 0;
  const bool batchedOnly = cleaningOnly || (argc > 3 && std::strcmp(argv[3], "batched") == 0);
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  std::vector<std::string> paths;
  if (argc > 2 && argv[2][0] != '\0')
    paths = {argv[2]};
  else
    paths = LargeBinaries();
  std::vector<uint8_t> code;
  std::string from;
  for (const std::string& path : paths) {
    if (code.size() >= want) break;
    std::vector<uint8_t> text = ReadText(path);
    if (text.empty()) continue;
    code.insert(code.end(), text.begin(), text.end());
    from += (from.empty() ? "" : ", ") + path;
  }
  if (code.empty()) {
    std::fprintf(stderr, "no .text section read from %s\n",
                 paths.empty() ? "any file" : paths[0].c_str());
    return 1;
  }
  if (code.size() > want) code.resize(want);
  std::printf("code: %zu bytes of .text from %s\n", code.size(), from.c_str());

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

  // The memory-bound limit: one plain pass over the bytes, memchr for their
  // rarest value (best of three).
  std::array<size_t, 256> histogram{};
  for (uint8_t b : code) ++histogram[b];
  const int rarest =
      static_cast<int>(std::min_element(histogram.begin(), histogram.end()) - histogram.begin());
  double plain = 1e9;
  uint64_t sum = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Now();
    const uint8_t* p = code.data();
    const uint8_t* stop = p + code.size();
    while (const void* hit = std::memchr(p, rarest, static_cast<size_t>(stop - p))) {
      ++sum;
      p = static_cast<const uint8_t*>(hit) + 1;
    }
    plain = std::min(plain, Seconds(t0));
  }
  asm volatile("" : : "r"(sum));
  std::printf("plain pass over the bytes (memchr): %.1f MB/s\n\n", code.size() / plain / 1e6);
  if (hs_valid_platform() != HS_SUCCESS) {
    std::fprintf(stderr, "Hyperscan does not run on this processor\n");
    return 1;
  }
  auto t0 = Now();

  // The host's part: what every address costs whatever the patterns. The
  // range mode polls Cancel before each address, and CleanAddress polls
  // before its walk (with no pattern, one poll in one request); reading a
  // byte is one call into the kernel. Left out for a profiler, whose figures
  // it would fill with host calls.
  if (!cleaningOnly) {
    t0 = Now();
    for (ea_t ea = kBase; ea < end; ++ea) sum += get_byte(ea);
    double oneRead = Seconds(t0);
    asm volatile("" : : "r"(sum));
    t0 = Now();
    for (ea_t ea = kBase; ea < end; ++ea) sum += IsCancelled();
    double onePoll = Seconds(t0);
    asm volatile("" : : "r"(sum));
    FreeRules();
    g_answerBatch = true;
    double empty = RunRange(kBase, end);
    std::printf(
        "host floor: get_byte %.1f ns, Cancel poll %.1f ns; range loop with no pattern %.1f ns per "
        "address (%.1f MB/s)\n\n",
        oneRead / scanned * 1e9, onePoll / scanned * 1e9, empty / scanned * 1e9,
        scanned / empty / 1e6);
  }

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
    CurrentRun().prefilter_enabled = true;
    t0 = Now();
    hs_database_t* hsDb = CompileHyperscan(patterns);
    const double hsCompile = Seconds(t0);
    hs_scratch_t* scratch = nullptr;
    if (!hsDb || hs_alloc_scratch(hsDb, &scratch) != HS_SUCCESS) {
      std::fprintf(stderr, "Hyperscan did not compile the patterns\n");
      return 1;
    }
    YR_RULES* rules = CompileYara(patterns);
    if (!rules) {
      std::fprintf(stderr, "YARA did not compile the patterns\n");
      return 1;
    }
    // Rounds in turn, the best of each side kept: the machine may be busy.
    // The cleaning's first round builds its filter (Hyperscan compiles the
    // prefixes then), as a run does once; the scanners' compiling is not
    // timed.
    double first = 0, batched = 1e9, hsTime = 1e9, yaraTime = 1e9;
    Matches ours;
    HsRun hs;
    YaraRun yara;
    for (int round = 0; round < rounds; ++round) {
      g_answerBatch = true;
      ui.matches = Matches{};
      const double t = RunRange(kBase, end);
      if (round == 0) {
        first = t;
        ours = ui.matches;
      } else if (ui.matches.count != ours.count || ui.matches.hash != ours.hash) {
        std::fprintf(stderr, "the cleaning found other matches in round %d\n", round);
        return 1;
      }
      batched = std::min(batched, t);
      if (cleaningOnly) continue;

      hs = HsRun{};
      hs.limit = scanned;
      hs.patterns = &patterns;
      t0 = Now();
      hs_scan(hsDb, reinterpret_cast<const char*>(code.data()), static_cast<unsigned>(code.size()),
              0, scratch, HsCallback, &hs);
      hsTime = std::min(hsTime, Seconds(t0));

      yara = YaraRun{};
      yara.limit = scanned;
      t0 = Now();
      yr_rules_scan_mem(rules, code.data(), code.size(), 0, YaraCallback, &yara, 0);
      yaraTime = std::min(yaraTime, Seconds(t0));
    }
    hs_free_scratch(scratch);
    hs_free_database(hsDb);
    yr_rules_destroy(rules);
    Row("cleaning, batched polls", scanned, batched);
    Row("cleaning, first run (filter built)", scanned, first);
    {
      // The prefilter's own share: the scan for the addresses with a
      // candidate, and the candidates there, as the range mode finds them.
      Prefilter prefilter;
      prefilter.Sync();
      std::vector<uint32_t> candidates;
      size_t total = 0;
      // Its database is compiled before the clock starts, as the cleaning's
      // best round has it.
      Prefilter::compile_aside = false;
      t0 = Now();
      prefilter.NextCandidate(kBase, kBase + 1, end);
      const double compile = Seconds(t0);
      Prefilter::compile_aside = true;
      prefilter.Forget();
      t0 = Now();
      for (ea_t ea = kBase; ea < end; ++ea) {
        ea = prefilter.NextCandidate(ea, end - ea > 1024 ? ea + 1024 : end, end);
        if (ea == end) break;
        prefilter.Candidates(ea, candidates);
        total += candidates.size();
      }
      double alone = Seconds(t0);
      std::printf("  %-34s %9.1f ns per address, %zu trials run\n", "of which the prefilter",
                  alone / scanned * 1e9, total);
      std::printf("  %-34s %9.1f ms\n", "the prefilter's database built", compile * 1e3);
    }
    if (!batchedOnly) {
      g_answerBatch = false;
      double single = RunRange(kBase, kBase + static_cast<ea_t>(slice));
      Row("cleaning, single polls (256 KiB)", slice, single);

      CurrentRun().prefilter_enabled = false;
      double unfiltered = RunRange(kBase, kBase + static_cast<ea_t>(slice));
      Row("cleaning, unfiltered (256 KiB)", slice, unfiltered);
      CurrentRun().prefilter_enabled = true;
    }
    if (cleaningOnly) {
      std::printf("  matches: cleaning %llu (hash %016llx)\n\n",
                  static_cast<unsigned long long>(ours.count),
                  static_cast<unsigned long long>(ours.hash));
      continue;
    }
    Row("Hyperscan", scanned, hsTime);
    std::printf("  %-34s %9.1f ms\n", "Hyperscan compile (not timed above)", hsCompile * 1e3);
    Row("YARA", scanned, yaraTime);

    // Rates are bytes per second, so each ratio is the other side's time
    // over the cleaning's.
    std::printf(
        "  cleaning/Hyperscan %.2f (goal >= 0.5), cleaning/YARA %.2f, cleaning/plain %.3f\n",
        hsTime / batched, yaraTime / batched, plain / batched);
    const bool same = ours.count == yara.matches.count && ours.hash == yara.matches.hash &&
                      ours.count == hs.matches.count && ours.hash == hs.matches.hash;
    allSame = allSame && same;
    std::printf(
        "  matches: cleaning %llu (hash %016llx), Hyperscan %llu (hash %016llx), YARA %llu (hash "
        "%016llx): %s\n\n",
        static_cast<unsigned long long>(ours.count), static_cast<unsigned long long>(ours.hash),
        static_cast<unsigned long long>(hs.matches.count),
        static_cast<unsigned long long>(hs.matches.hash),
        static_cast<unsigned long long>(yara.matches.count),
        static_cast<unsigned long long>(yara.matches.hash), same ? "same" : "DIFFERENT");
  }
  yr_finalize();
  FreeRules();
  dravhost::SetUserInterface(nullptr);
  dravhost::CloseDatabase();
  return allSame ? 0 : 1;
}
