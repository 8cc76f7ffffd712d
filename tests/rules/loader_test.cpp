/*
 * Tests the rule loader: each case writes an XML rule file, reads it with LoadRuleDocument (or
 * ParseRuleDocument from text), fills the rule base with LoadRules, and compares Dump's text of
 * the pattern table, group table and two default lists with what is expected. The fixture routes
 * the loader's messages into a RecordingUi so duplicate reports can be checked, and frees the rule
 * base after each test. The cases cover which elements and attributes count, duplicate names,
 * files that are not XML or not regular, TinyXML's reading of line ends and zero bytes, and the
 * nesting limit.
 */
#include "rules/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dravhost/ui.h"
#include "rules/rule_base.h"
#include "support/support.h"

namespace dravlen {
namespace {

// The whole rule base as text: patterns in table order ("P name|search|replace"
// with "|default" for a default one), groups ("G name|text,text"), then the two
// default lists ("DP" names, "DS" texts), one item a line.
std::string Dump() {
  std::string out;
  // Patterns come out in the table's own iteration order, not file order: the example file lists
  // short-jump first, yet its dump starts with spare.
  PatternTable.ForEach([&](const std::string& name, std::unique_ptr<CPattern>& p) {
    out += "P " + name + "|" + p->GetSearch() + "|" + p->GetReplace();
    // Search and replace print as stored, already stripped of blanks by the loader ("EB 00" dumps
    // as "EB00"), so an empty one leaves two bars side by side.
    if (p->GetDefault()) out += "|default";
    out += "\n";
  });
  GroupTable.ForEach([&](const std::string& name, const Group& group) {
    out += "G " + name + "|";
    // Texts are joined by commas with none before the first; an empty group dumps as "G g|".
    for (size_t i = 0; i < group.size(); ++i) out += (i ? "," : "") + group[i];
    out += "\n";
  });
  // Default patterns are listed by name, default searches by text, after both tables.
  for (const CPattern* p : DefaultPatterns) out += "DP " + p->GetName() + "\n";
  for (const std::string& text : DefaultSearches) out += "DS " + text + "\n";
  return out;
}

class LoaderTest : public ::testing::Test {
 protected:
  // Registering ui_ here is what lets each test read the loader's messages through ui_.Output().
  void SetUp() override { dravhost::SetUserInterface(&ui_); }
  void TearDown() override {
    // Freeing before detaching the interface leaves the next test an empty rule base.
    FreeRules();
    dravhost::SetUserInterface(nullptr);
  }

  // Writes the rule file, has TinyXML load it and fills the rule base.
  bool Load(const std::string& xml) {
    // Every call overwrites the same file, so a case never sees an earlier case's text.
    support::WriteFile(dir_.Path("dravlen.xml"), xml);
    // When TinyXML refuses the file, LoadRules is not called and the earlier rule base is left as
    // it was.
    if (!LoadRuleDocument(dir_.Path("dravlen.xml").c_str())) {
      ADD_FAILURE() << "TinyXML rejected:\n" << xml;
      return false;
    }
    // LoadRules' result is returned as is; it is false when a duplicate name is found.
    return LoadRules();
  }

  support::TempDir dir_;
  support::RecordingUi ui_;
};

TEST_F(LoaderTest, LoadsTheExampleFile) {
  ASSERT_TRUE(Load(R"(<?xml version="1.0"?>
<rules>
  <group name="filler" default="on">
    <search>90</search>
    <search>87 DB</search>
  </group>
  <pattern name="short-jump" default="on">
    <search>EB 00</search>
    <replace>90 90</replace>
  </pattern>
  <pattern name="spare">
    <replace>90</replace>
  </pattern>
</rules>
)"));
  // spare: bucket 2; short-jump: bucket 10.
  EXPECT_EQ(Dump(),
            "P spare||\n"
            "P short-jump|EB00|9090|default\n"
            "G filler|90,87DB\n"
            "DP short-jump\n"
            "DS 90\n"
            "DS 87DB\n");
  // A clean load prints nothing.
  EXPECT_EQ(ui_.Output(), "");
}

TEST_F(LoaderTest, ReadsOnlyWhatTheFormatDefines) {
  struct Case {
    const char* what;
    std::string body;  // the root's content
    std::string dump;
  };
  const Case cases[] = {
      {"element names are case-sensitive",
       R"(<Pattern name="p"><search>90</search></Pattern><GROUP name="g"/>
          <pattern name="q"><Search>90</Search><search>91</search></pattern>)",
       "P q|91|\n"},
      {"default is exactly on",
       R"(<pattern name="a" default="On"/><pattern name="b" default=" on"/>
          <pattern name="c" default="on "/><pattern name="d" default="yes"/>
          <pattern name="e"/><pattern name="f" default="on"/>)",
       "P f|||default\nP a||\nP b||\nP c||\nP d||\nP e||\nDP f\n"},
      {"a text over several lines with a comment inside",
       "<pattern name=\"p\"><search>\n  EB\r\n\t<!-- jump over -->\n  00 75\n</search></pattern>",
       "P p|EB0075|\n"},
      {"CDATA and nested elements are not text",
       "<pattern name=\"p\"><search>90<![CDATA[CC]]>91<b>CC</b>92</search></pattern>",
       "P p|909192|\n"},
      {"only blanks, tabs, CR and LF are removed; entities are decoded",
       "<pattern name=\"a&amp;b\"><search>\f&lt;x&#9;y&gt;&#x0B;</search></pattern>",
       "P a&b|\f<xy>\v|\n"},
      {"the first search and the first replace",
       R"(<pattern name="p"><replace>01</replace><search>90</search><search>91</search>
          <replace>02</replace></pattern>)",
       "P p|90|01\n"},
      {"replace without search stays empty",
       R"(<pattern name="p" default="on"><replace>90</replace></pattern>)",
       "P p|||default\nDP p\n"},
      {"only direct children of the root count",
       R"(<search>90</search><group name="g"><pattern name="inner"><search>90</search></pattern>
          <replace>91</replace></group><x><pattern name="deep"/></x>)",
       "G g|\n"},
      {"names are kept as written",
       R"(<pattern name="two words"/><pattern name="Two words"/><pattern name="two words "/>
          <pattern/>)",
       "P ||\nP Two words||\nP two words ||\nP two words||\n"},
      {"a group may be empty and hold empty and repeated texts",
       R"(<group name="g"><search/><search>90</search><search> 9 0 </search></group>)",
       "G g|,90,90\n"},
      {"groups load before patterns; default texts follow the group order",
       R"(<pattern name="p" default="on"><search>90</search></pattern>
          <group name="one" default="on"><search>01</search></group>
          <group name="plain"><search>02</search></group>
          <group name="two" default="on"><search>03</search><search>04</search>
            <search>05</search></group>)",
       "P p|90||default\nG one|01\nG plain|02\nG two|03,04,05\n"
       "DP p\nDS 01\nDS 03\nDS 04\nDS 05\n"},
      {"a root without groups or patterns", "text<other/><!-- c -->", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No FreeRules runs between cases: each load replaces the previous rule base, so Dump shows
    // this case alone.
    EXPECT_TRUE(Load("<rules>" + c.body + "</rules>"));
    EXPECT_EQ(Dump(), c.dump);
  }
  EXPECT_EQ(ui_.Output(), "");
}

TEST_F(LoaderTest, DocumentWithoutElementLoadsNothing) {
  // A declaration alone, a comment alone and an empty root each follow a load of pattern "old".
  for (const char* xml : {"<?xml version=\"1.0\"?>\n", "<!-- no rules -->", "<r/>"}) {
    SCOPED_TRACE(xml);
    ASSERT_TRUE(Load("<rules><pattern name=\"old\"/></rules>"));
    // A document with nothing to load still succeeds, and "old" must be gone.
    EXPECT_TRUE(Load(xml));  // and the previous rule base is gone
    EXPECT_EQ(Dump(), "");
  }
}

TEST_F(LoaderTest, TheFirstElementIsTheRootWhateverItsName) {
  // The comment is skipped, so pattern "a" acts as the root: its child "b" loads, while "a" itself
  // and everything under the later <r> do not.
  ASSERT_TRUE(
      Load("<!-- c --><pattern name=\"a\"><pattern name=\"b\"/></pattern><r>"
           "<pattern name=\"c\"/></r>"));
  EXPECT_EQ(Dump(), "P b||\n");
}

TEST_F(LoaderTest, ReportsTheFirstDuplicateAndKeepsWhatCameBefore) {
  struct Case {
    const char* what;
    std::string body;
    std::string message;
    std::string dump;
  };
  const Case cases[] = {
      {"group", R"(<group name="a"/><group name="g"/><pattern name="p"/><group name="g"/>)",
       "Duplicate group: g\n", "G g|\nG a|\n"},
      {"pattern",
       R"(<pattern name="p1"/><pattern name="p"/><group name="g"/><pattern name="p"/>
          <pattern name="p2"/>)",
       "Duplicate pattern: p\n", "P p1||\nP p||\nG g|\n"},
      {"a duplicate group wins over an earlier duplicate pattern",
       R"(<pattern name="p"/><pattern name="p"/><group name="g"/><group name="g"/>)",
       "Duplicate group: g\n", "G g|\n"},
      {"two nameless patterns", R"(<pattern/><pattern name=""/>)", "Duplicate pattern: \n",
       "P ||\n"},
      {"names with a per-cent sign are not formats",
       R"(<pattern name="%s%n"/><pattern name="%s%n"/>)", "Duplicate pattern: %s%n\n",
       "P %s%n||\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the events makes Output hold only this case's message.
    ui_.events.clear();
    // Loading stops at the first duplicate; in the group case groups load first, so "a" and "g"
    // are kept and pattern "p" is never reached.
    EXPECT_FALSE(Load("<rules>" + c.body + "</rules>"));
    EXPECT_EQ(ui_.Output(), c.message);
    EXPECT_EQ(Dump(), c.dump);
  }
}

TEST_F(LoaderTest, RejectsFilesThatAreNotXml) {
  // A path that does not exist fails before any parsing.
  ASSERT_FALSE(LoadRuleDocument(dir_.Path("missing.xml").c_str()));
  // Empty, blank-only, unclosed, mismatched and plain text all count as not XML.
  for (const char* content : {"", "  \n", "<rules>", "<rules><pattern></rules>", "not xml"}) {
    SCOPED_TRACE(content);
    support::WriteFile(dir_.Path("bad.xml"), content);
    EXPECT_FALSE(LoadRuleDocument(dir_.Path("bad.xml").c_str()));
  }
}

// Only a regular file of at most 64 MiB is read: a link to an endless
// device, a FIFO nobody writes or a huge file is refused as unreadable, and
// at once.
TEST_F(LoaderTest, ReadsOnlyRegularFilesOfBoundedSize) {
  const std::string good = "<r><pattern name=\"p\"/></r>";
  support::WriteFile(dir_.Path("rules.xml"), good);
  std::filesystem::create_symlink(dir_.Path("rules.xml"), dir_.Path("link.xml"));
  // A link is followed when it leads to a regular file.
  EXPECT_TRUE(LoadRuleDocument(dir_.Path("link.xml").c_str())) << "a link to a file is fine";

  std::filesystem::create_symlink("/dev/zero", dir_.Path("zero.xml"));
  ASSERT_EQ(mkfifo(dir_.Path("fifo.xml").c_str(), 0644), 0);
  std::filesystem::create_directory(dir_.Path("folder.xml"));
  support::WriteFile(dir_.Path("huge.xml"), good);
  // 64 MiB plus one byte is one past the limit; resizing makes the file sparse, so the test costs
  // no disk space.
  std::filesystem::resize_file(dir_.Path("huge.xml"), (uint64_t{64} << 20) + 1);  // sparse
  for (const char* name : {"zero.xml", "fifo.xml", "folder.xml", "huge.xml"}) {
    EXPECT_FALSE(LoadRuleDocument(dir_.Path(name).c_str())) << name;
  }
}

// The file is read as TinyXML reads a file: CR LF and a lone CR become LF,
// and a zero byte ends the text.
TEST_F(LoaderTest, ReadsTheFileAsTinyXmlDoes) {
  // "a\r\nb" and "a\rb" both read as "a\nb", so the second pattern is a duplicate and the message
  // carries the LF.
  EXPECT_FALSE(Load("<r><pattern name=\"a\r\nb\"/><pattern name=\"a\rb\"/></r>"));
  EXPECT_EQ(ui_.Output(), "Duplicate pattern: a\nb\n");

  // The 35 bytes are the 26-byte document, a zero byte and "<<broken"; the zero byte ends the
  // text, so the broken tail is never parsed.
  EXPECT_TRUE(Load(std::string("<r><pattern name=\"p\"/></r>\0<<broken", 35)));
  EXPECT_EQ(Dump(), "P p||\n");
}

// The parser follows nesting recursively; files nested deeper than 256
// levels are refused before they can exhaust the stack. What is not an
// element does not count.
TEST_F(LoaderTest, RefusesFilesNestedTooDeep) {
  // The quoted '>' in each start tag checks that depth is counted by elements, not by '>'
  // characters.
  auto nested = [](int levels, const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a x='>'>";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  std::string many;
  // A thousand unclosed tags, used only inside a comment and a CDATA section, where they must not
  // count as nesting.
  for (int i = 0; i < 1000; ++i) many += "<a>";
  struct Case {
    const char* what;
    std::string xml;
    bool loads;
  };
  const Case cases[] = {
      {"256 levels", nested(256), true},
      {"257 levels", nested(257), false},
      {"100000 levels", nested(100000), false},
      {"empty elements do not nest", "<r>" + std::string(nested(250, "<b/><b/><b />")) + "</r>",
       true},
      {"comments, CDATA and declarations do not nest",
       "<?xml version=\"1.0\"?><r><!--" + many + "--><![CDATA[" + many + "]]>" + nested(250) +
           "</r>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::WriteFile(dir_.Path("deep.xml"), c.xml);
    // Reading from a file and parsing the same text must reach the same verdict.
    EXPECT_EQ(LoadRuleDocument(dir_.Path("deep.xml").c_str()), c.loads);
    EXPECT_EQ(ParseRuleDocument(c.xml), c.loads);
  }
}

TEST_F(LoaderTest, ElementTextOfNothingIsEmpty) {
  // A null element gives an empty string rather than failing.
  EXPECT_EQ(GetElementText(nullptr), "");
}

}  // namespace
}  // namespace dravlen
