// Names on real programs fetched from Debian's packages (scripts/
// fetch-binaries), each checked against what objdump reads from the same
// file: PLT stubs of a position-independent busybox, the import slots of
// the NSIS installer stubs, and "start" at every entry point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "loaders/image.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

std::string Binary(const std::string& name) {
  return std::string(DRAVLEN_BINARIES_DIR) + "/" + name;
}

// What a command prints on standard output.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

wb::Image Load(const std::string& path) {
  EXPECT_TRUE(fs::exists(path)) << path << " is missing: run scripts/fetch-binaries";
  const wb::LoadResult result = wb::LoadImageFile(path, std::nullopt);
  EXPECT_TRUE(result.ok) << path << ": " << result.error;
  return result.image;
}

std::map<uint32_t, std::string> SymbolsOf(const wb::Image& image) {
  std::map<uint32_t, std::string> out;
  for (const wb::ImageSymbol& s : image.symbols) out[s.address] = s.name;
  return out;
}

TEST(RealBinaries, PltStubsOfADynamicBusyboxAreNamedAfterTheirFunctions) {
  const std::string path = Binary("busybox");
  const wb::Image image = Load(path);
  const auto symbols = SymbolsOf(image);
  // "00006030 <setsockopt@plt>:" for every stub of .plt and .plt.got.
  const std::string listing =
      Output(std::string(DRAVLEN_OBJDUMP) + " -d -j .plt -j .plt.got '" + path + "' 2>/dev/null");
  const std::regex stub("^([0-9a-f]+) <([^@>+]+)@plt>:$");
  std::istringstream lines(listing);
  size_t stubs = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, stub)) continue;
    ++stubs;
    const uint32_t address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    const auto found = symbols.find(address);
    ASSERT_NE(found, symbols.end()) << m[2] << " at " << m[1] << " has no name";
    EXPECT_EQ(found->second, m[2]) << "at " << m[1];
  }
  EXPECT_GT(stubs, 300u) << listing.substr(0, 400);
  // Sections as segments, each of its class.
  std::map<std::string, wb::SegmentClass> classes;
  for (const auto& s : image.segments) classes[s.name] = s.segment_class;
  EXPECT_EQ(classes[".plt"], wb::SegmentClass::Code);
  EXPECT_EQ(classes[".text"], wb::SegmentClass::Code);
  EXPECT_EQ(classes[".rodata"], wb::SegmentClass::Data);
  EXPECT_EQ(classes[".bss"], wb::SegmentClass::Bss);
}

TEST(RealBinaries, EveryImportSlotOfTheNsisStubsIsNamed) {
  const std::string folder = Binary("nsis");
  ASSERT_TRUE(fs::is_directory(folder)) << folder << " is missing: run scripts/fetch-binaries";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    ++files;
    const wb::Image image = Load(path);
    std::multiset<std::string> named;
    for (const wb::ImageSymbol& s : image.symbols) {
      // Import slots are the data names; a suffix tells a name imported twice.
      if (!s.is_function) named.insert(std::regex_replace(s.name, std::regex("_[0-9]+$"), ""));
    }
    // objdump -p lists each import as "\t<hint rva>\t <hint>  <name>".
    const std::string dump = Output(std::string(DRAVLEN_OBJDUMP) + " -p '" + path + "'");
    const std::regex import_line("^\\t[0-9a-f]+\\t +[0-9]+  ([A-Za-z_][A-Za-z0-9_@?$]*)$");
    std::istringstream lines(dump.substr(dump.find("The Import Tables")));
    std::multiset<std::string> imports;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, import_line)) imports.insert(m[1]);
      if (line.rfind("The Export Tables", 0) == 0) break;
    }
    EXPECT_GT(imports.size(), 100u);
    for (const std::string& name : imports) {
      EXPECT_EQ(named.count(name), imports.count(name)) << name;
    }
    const auto symbols = SymbolsOf(image);
    ASSERT_TRUE(image.entry);
    EXPECT_EQ(symbols.count(*image.entry) ? symbols.at(*image.entry) : "", "start");
  }
  EXPECT_EQ(files, 12u);
}

TEST(RealBinaries, StartNamesTheEntryPointOfAStrippedProgram) {
  const wb::Image image = Load(Binary("busybox-static"));
  ASSERT_TRUE(image.entry);
  const auto symbols = SymbolsOf(image);
  ASSERT_TRUE(symbols.count(*image.entry));
  EXPECT_EQ(symbols.at(*image.entry), "start");
  const wb::Image dynamic = Load(Binary("busybox"));
  EXPECT_EQ(SymbolsOf(dynamic).at(*dynamic.entry), "start");
}

}  // namespace
