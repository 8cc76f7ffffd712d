// The search matcher: tokens of a search text, group skips and applied patterns.
#include "engine/matcher.h"

#include "engine_fixture.h"

namespace dravlen::enginetest {
namespace {

constexpr ea_t kNoMatch = BADADDR;

struct SearchCase {
  const char* text;
  const char* bytes;   // at kBase
  ea_t result;         // offset from kBase, or kNoMatch
  const char* output;  // the whole output window
};

class MatcherTest : public EngineTest {
 protected:
  void Run(const SearchCase& c, bool withVars = true) {
    SCOPED_TRACE(std::string(c.text) + " over " + c.bytes);
    Load(c.bytes);
    VarMap vars;
    ea_t got = MatchPattern(kBase, c.text, withVars ? &vars : nullptr);
    EXPECT_EQ(got, c.result == kNoMatch ? kNoMatch : kBase + c.result);
    EXPECT_EQ(Output(), c.output);
  }
};

TEST_F(MatcherTest, BytesMasksAndWildcards) {
  const SearchCase cases[] = {
      {"EB05", "EB 05 90", 2, ""},
      {"eb05", "EB 05", 2, ""},
      {"EB06", "EB 05", kNoMatch, ""},
      {"8B:F8", "88", 1, ""},
      {"8B:F8", "8F", 1, ""},
      {"8B:F8", "87", kNoMatch, ""},
      {"8B:F8", "90", kNoMatch, ""},
      {"12:00", "FE", 1, ""},
      {"----EB", "01 02 EB", 3, ""},
      {"--", "", 1, ""},  // also a byte the host holds no value for
      {"FF", "", 1, ""},  // which reads as 0xFF
      {"", "90", 0, ""},
      {"90(3)", "90 03 00 00 00", 5, ""},  // a byte, then a compare of 4 bytes with 3
      {"90(3)", "90 03 90 90 90", kNoMatch, ""},
  };
  for (const auto& c : cases) Run(c);
}

TEST_F(MatcherTest, SyntaxErrorsShowTheirPositionAndCursor) {
  const SearchCase cases[] = {
      {"EB:", "EB", kNoMatch, "Syntax error!\nSearch pattern: EB:, Position: 3, Address: 0x1000\n"},
      {"EB:F", "EB", kNoMatch,
       "Syntax error!\nSearch pattern: EB:F, Position: 3, Address: 0x1000\n"},
      {"EB0", "EB 00", kNoMatch,
       "Syntax error!\nSearch pattern: EB0, Position: 2, Address: 0x1001\n"},
      {"EB-x", "EB", kNoMatch,
       "Syntax error!\nSearch pattern: EB-x, Position: 2, Address: 0x1001\n"},
      {"-", "EB", kNoMatch, "Syntax error!\nSearch pattern: -, Position: 0, Address: 0x1000\n"},
      {"EB-", "EB", kNoMatch, "Syntax error!\nSearch pattern: EB-, Position: 2, Address: 0x1001\n"},
      {"-h", "EB", kNoMatch, "Syntax error!\nSearch pattern: -h, Position: 0, Address: 0x1000\n"},
      {"G0", "EB", kNoMatch, "Syntax error!\nSearch pattern: G0, Position: 0, Address: 0x1000\n"},
      // A mismatch before the error hides it: the scan never gets there.
      {"EAzz", "EB", kNoMatch, ""},
  };
  for (const auto& c : cases) Run(c);
}

TEST_F(MatcherTest, GroupTextsKnowOnlyTheTokensThatNeedNoVariables) {
  const SearchCase cases[] = {
      {"[x:1]", "EB", kNoMatch,
       "Syntax error!\nSearch pattern: [x:1], Position: 0, Address: 0x1000\n"},
      {"(1)", "EB", kNoMatch, "Syntax error!\nSearch pattern: (1), Position: 0, Address: 0x1000\n"},
      {"EB-m[a]", "EB", kNoMatch,
       "Syntax error!\nSearch pattern: EB-m[a], Position: 2, Address: 0x1001\n"},
      {"-j", "EB", kNoMatch, "Syntax error!\nSearch pattern: -j, Position: 0, Address: 0x1000\n"},
      {"---c[hi]-i", "90 90 C3", 2, ""},
  };
  for (const auto& c : cases) Run(c, /*withVars=*/false);
  EXPECT_EQ(dravhost::GetComment(kBase + 1, false), "hi");
}

TEST_F(MatcherTest, CapturesMarksAndChecks) {
  const SearchCase cases[] = {
      {"[v:1:9]-s[v]", "EB 05", 1, "Result=EB at Address=1001\n"},
      {"[v:2]-s[v]", "EB 05", 2, "Result=5EB at Address=1002\n"},
      {"[v]-s[v]", "EB 05 00 80", 4, "Result=800005EB at Address=1004\n"},
      {"[v:0]-s[Current]", "EB", 0, "Unsupported length of var: 0\nResult=1000 at Address=1000\n"},
      {"[v:q]", "EB", 0, "Unsupported length of var: 0\n"},
      {"EB[v:-1]-s[v]", "EB", 0, "Unsupported length of var: FFFFFFFF\nResult=0 at Address=1000\n"},
      {"[v:3]-s[v]", "EB 05 06", 3, "Unsupported length of var: 3\nResult=0 at Address=1003\n"},
      {"[:2]-s[Current-Begin]", "01 00 00 00", 4,
       "Result=4 at Address=1004\n"},  // named "2", width 4
      {"EB[v:1", "EB 05", 2, ""},      // a capture at the very end reads to the end
      {"-m[OR]--(OR-Begin:1)", "EB 00", 2, ""},
      {"-m[a:1]-s[a:1]", "EB", 0, "Result=1000 at Address=1000\n"},  // "-m" takes the whole name
      {"-m[]EB-s[2+2]", "EB", 1, "Result=4 at Address=1001\n"},   // the empty name changes nothing
      {"EB05-=[End]", "EB 05", kNoMatch, "Unknown name: End\n"},  // "End" is stored only at the end
      {"EB-=[Current-Begin-1]", "EB", kNoMatch, ""},
      {"EB-=[Current-Begin]", "EB", 1, ""},
      {"EB-=", "EB", kNoMatch, ""},
      {"[v:1]05-g[Begin]EB-s[Current]", "EB 05", 1, "Result=1001 at Address=1001\n"},
      {"-g[Begin+2]06", "EB 05 06", 3, ""},
      {"-gEB", "EB", 1, ""},
      {"-c[one]---C[two]", "EB 05", 1, ""},
  };
  for (const auto& c : cases) Run(c);
  EXPECT_EQ(dravhost::GetComment(kBase, false), "one");
  EXPECT_EQ(dravhost::GetComment(kBase + 1, true), "two");
}

// The leading byte tokens of a text are read once per run and found again by
// the address of its characters: a text changed there is read anew.
TEST_F(MatcherTest, ATextChangedInPlaceIsReadAgain) {
  Load("EB 05 90");
  VarMap vars;
  std::string text = "EB06";
  const char* at = text.c_str();
  EXPECT_EQ(MatchPattern(kBase, text.c_str(), &vars), kNoMatch);
  text[3] = '5';
  EXPECT_EQ(MatchPattern(kBase, text.c_str(), &vars), kBase + 2);
  text = "EB";
  EXPECT_EQ(MatchPattern(kBase, text.c_str(), &vars), kBase + 1);
  text = "EB05:G0";  // no mask: a syntax error once EB has matched
  EXPECT_EQ(MatchPattern(kBase, text.c_str(), &vars), kNoMatch);
  EXPECT_EQ(Output(), "Syntax error!\nSearch pattern: EB05:G0, Position: 5, Address: 0x1001\n");
  ASSERT_EQ(text.c_str(), at);  // the same characters' address all along
}

// An argument longer than the 259 characters its buffer holds is cut there,
// and the scan goes on after its closing bracket.
TEST_F(MatcherTest, LongArgumentsAreCutAndSteppedOver) {
  Load("EB 05");
  VarMap vars;
  const std::string text = "-c[" + std::string(300, 'a') + "]EB05";
  EXPECT_EQ(MatchPattern(kBase, text.c_str(), &vars), kBase + 2);
  EXPECT_EQ(dravhost::GetComment(kBase, false), std::string(259, 'a'));
  EXPECT_EQ(Output(), "");
}

TEST_F(MatcherTest, CaptureWithoutANameIsAnInternalError) {
  Load("EB 05");
  VarMap vars;
  EXPECT_THROW(MatchPattern(kBase, "EB[:::]", &vars), std::logic_error);
  EXPECT_EQ(MatchPattern(kBase, "EB[::1]", &vars), kBase + 5);  // named 1, width 4
  EXPECT_THROW(MatchPattern(kBase, "[]", &vars), std::logic_error);
}

TEST_F(MatcherTest, InsnEndFromAHeadATailOrNothing) {
  Load("B8 01 00 00 00 C3");  // mov eax, 1; ret
  db().MakeCode(kBase);
  EXPECT_EQ(GetInsnEnd(kBase), kBase + 5);
  EXPECT_EQ(GetInsnEnd(kBase + 2), kBase + 5);
  VarMap vars;
  EXPECT_EQ(MatchPattern(kBase + 2, "-iC3", &vars), kBase + 6);
  EXPECT_EQ(GetInsnEnd(0x9000), 0x9000u);  // nothing decodes: the cursor stays
}

// A chain of short jumps, each to the next instruction, ends in a NOP.
std::string JumpChain(int jumps) {
  std::string hex;
  for (int i = 0; i < jumps; ++i) hex += "EB00";
  return hex + "90";
}

TEST_F(MatcherTest, GroupSkips) {
  Load("EB 02 CC CC 8B 45 08 C3");
  AddGroup("jmp", {"EB--"});
  AddGroup("other", {"8B", "C3"});
  AddGroup("a", {"90"});
  AddGroup("b", {"", "EB"});  // the empty text matches at any address
  struct Case {
    const char* text;
    ea_t result;
    const char* output;
    std::vector<std::string> warnings;
  } cases[] = {
      {"-j[jmp]8B4508", 7, "", {}},
      {"-J[jmp]8B4508", 7, "", {}},
      {"-j[a]EB", 1, "", {}},  // no group matches: the cursor stays
      {"-J[a]EB", kNoMatch, "", {}},
      {"-j[,a,,b,]8B", 5, "", {}},  // a tried, then b at the same address
      {"-j[nope,jmp]EB", 1, "", {"Group nope not found\n"}},
      {"-J[nope,jmp]EB", kNoMatch, "", {"Group nope not found\n"}},
      {"-f[jmp,other]", 7, "", {}},  // the jump, then the mov; the ret leads nowhere
      {"-j8B", kNoMatch, "", {}},    // no default groups: nothing to skip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ui().events.clear();
    VarMap vars;
    EXPECT_EQ(MatchPattern(kBase, c.text, &vars),
              c.result == kNoMatch ? kNoMatch : kBase + c.result);
    EXPECT_EQ(Output(), c.output);
    EXPECT_EQ(ui().Warnings(), c.warnings);
  }
}

// A skip makes each instruction over whatever was there, which is how code
// read from junk gets its real boundaries back; but never over the start of
// an instruction that a call or jump leads to: the junk's own reading past a
// conditional jump would destroy a real function there.
TEST_F(MatcherTest, GroupSkipsMakeNoInstructionOverABranchTarget) {
  AddGroup("line", {"B8", "55", "89", "C3"});
  // mov eax, imm32 over push ebp / mov ebp, esp / ret, then a call to the push.
  Load("B8 55 89 E5 C3 E8 F7 FF FF FF");
  db().MakeCode(kBase + 5);
  ASSERT_EQ(get_flags_ex(kBase + 1, 0) & MS_CLS, FF_CODE);
  VarMap vars;
  EXPECT_EQ(MatchPattern(kBase, "-f[line]", &vars), kBase);
  EXPECT_EQ(get_flags_ex(kBase + 1, 0) & MS_CLS, FF_CODE);
  EXPECT_EQ(get_item_end(kBase + 1), kBase + 2);
  EXPECT_EQ(MatchPattern(kBase, "-F[line]", &vars), kNoMatch);
  // Reached by nothing but its own reading: made over, as junk is.
  Load("B8 55 89 E5 C3 C3");
  db().MakeCode(kBase + 1);
  EXPECT_EQ(MatchPattern(kBase, "-f[line]", &vars), kBase + 5);  // the ret leads nowhere
  EXPECT_EQ(get_item_end(kBase), kBase + 5);
  // Nowhere (a replace text's -g[-1]): nothing decodes, nothing is covered,
  // and the look over the instruction's bytes must not wrap around.
  AddGroup("any", {"--"});
  EXPECT_EQ(MatchPattern(kBase, "-g[-1]-j[any]", &vars), kNoMatch);
}

TEST_F(MatcherTest, RepeatedSkipStopsAfter257) {
  AddGroup("jmp", {"EB--", "E9--------"}, /*isDefault=*/true);
  for (int jumps : {257, 258, 300}) {
    SCOPED_TRACE(jumps);
    Load(JumpChain(jumps));
    VarMap vars;
    ea_t got = MatchPattern(kBase, "-f90", &vars);
    if (jumps == 257) {
      EXPECT_EQ(got, kBase + 2 * jumps + 1);
      EXPECT_EQ(Output(), "");
    } else {
      EXPECT_EQ(got, kNoMatch);  // the cursor stayed at the jump, which is no 90
      EXPECT_EQ(Output(), "Error: too deep recursion for group skipping\n");
      ui().events.clear();
      EXPECT_EQ(MatchPattern(kBase, "-FEB", &vars), kNoMatch);
      EXPECT_EQ(MatchPattern(kBase, "-fEB", &vars), kBase + 1);
    }
  }
}

TEST_F(MatcherTest, JumpChainOfShortAndNearJumps) {
  // jmp short +3; 3 bytes; jmp near +2; 2 bytes; then push ebp at 0x100C.
  Load("EB 03 CC CC CC E9 02 00 00 00 CC CC 55 89 E5");
  AddGroup("jumps", {"EB--", "E9--------"});
  VarMap vars;
  EXPECT_EQ(MatchPattern(kBase, "-F[jumps]5589E5", &vars), kBase + 15);
}

TEST_F(MatcherTest, AppliedPatterns) {
  Load("EB 00 CC 90");
  AddPattern("in", "EB", "90");
  AddPattern("cc", "CC");
  AddPattern("def1", "00", "", /*isDefault=*/true);
  AddPattern("def2", "90", "", /*isDefault=*/true);
  struct Case {
    const char* text;
    ea_t result;
    std::string bytes;
    std::vector<std::string> warnings;
  } cases[] = {
      // "-P" applied its pattern; the byte after does not match, and the
      // write stays.
      {"-P[in]CC", kNoMatch, "90 00 CC 90", {}},
      {"-p[in]00CC", 3, "90 00 CC 90", {}},
      {"-p[cc]EB", 1, "EB 00 CC 90", {}},  // no match, ignored
      {"-P[cc]EB", kNoMatch, "EB 00 CC 90", {}},
      {"-p[nope,in]EB", 1, "EB 00 CC 90", {"Pattern nope not found\n"}},
      {"-p[cc,in]00", 2, "90 00 CC 90", {}},
      // The default patterns, by every empty form: 90 at 0x1000 after "in".
      {"-p[in]-p", 2, "90 00 CC 90", {}},
      {"-p[in]-p[]", 2, "90 00 CC 90", {}},
      {"-p[in]-p[,]", 2, "90 00 CC 90", {}},
      {"-a[in,def1,cc,def2]", 4, "90 00 CC 90", {}},
      {"-A[cc]", kNoMatch, "EB 00 CC 90", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Load("EB 00 CC 90");
    VarMap vars;
    EXPECT_EQ(MatchPattern(kBase, c.text, &vars),
              c.result == kNoMatch ? kNoMatch : kBase + c.result);
    EXPECT_EQ(HexAt(kBase, 4), c.bytes);
    EXPECT_EQ(ui().Warnings(), c.warnings);
    EXPECT_EQ(TrialDepth, 0);
  }
}

TEST_F(MatcherTest, RepeatWithAnEmptyDefaultListEndsAtOnce) {
  Load("EB");
  VarMap vars;
  EXPECT_EQ(MatchPattern(kBase, "-aEB", &vars), kBase + 1);
  EXPECT_EQ(MatchPattern(kBase, "-AEB", &vars), kNoMatch);
}

TEST_F(MatcherTest, RepeatOfAPatternThatDoesNotMoveEndsOnlyOnCancel) {
  Load("EB");
  AddPattern("still", "-c[x]");
  ui().cancel_after_polls = 40;
  VarMap vars;
  EXPECT_EQ(MatchPattern(kBase, "-a[still]EB", &vars), kBase + 1);  // the cursor stayed
  EXPECT_EQ(ui().polls, 41);  // every trial polled; the 41st refused it
  EXPECT_EQ(TrialDepth, 0);
}

}  // namespace
}  // namespace dravlen::enginetest
