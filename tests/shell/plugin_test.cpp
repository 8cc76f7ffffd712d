/*
 * Loads the built module through shell_test::Module and checks what the host reads from it. That
 * covers the descriptor's fields and entry points, the absence of any exported module state, the
 * exact text of the options form, and the five controls that the host's form parser builds from
 * that text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dravhost/forms.h"
#include "shell/run.h"
#include "shell_support.h"

namespace dravlen {
namespace {

using shell_test::Module;

TEST(PluginTest, DescriptorAsTheHostReadsIt) {
  Module module;
  const plugin_t* plugin = module.plugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->version, 76);
  EXPECT_EQ(plugin->flags, PLUGIN_UNL);
  ASSERT_NE(plugin->init, nullptr);
  ASSERT_NE(plugin->term, nullptr);
  ASSERT_NE(plugin->run, nullptr);
  EXPECT_STREQ(plugin->comment, "This is a dravlen plugin. It will clean code.");
  EXPECT_STREQ(plugin->help,
               "A dravlen plugin module\n\n"
               "This module can clean you code according to .XML-definition.\n");
  EXPECT_STREQ(plugin->wanted_name, "Dravlen");
  EXPECT_STREQ(plugin->wanted_hotkey, "Alt-z");
  // init has to report PLUGIN_OK and is paired with term, as Module::Run does around each use.
  EXPECT_EQ(plugin->init(), PLUGIN_OK);
  plugin->term();
}

// Module state must stay inside the module, or unloading would not reset it.
TEST(PluginTest, ExportsOnlyTheDescriptor) {
  Module module;
  // Both plain names and their mangled forms in namespace dravlen are tried, so that neither a
  // C-style nor a C++ export of the state or the entry points passes.
  for (const char* name :
       {"Switches", "TrialDepth", "OptionsForm", "_ZN7dravlen8SwitchesE",
        "_ZN7dravlen10TrialDepthE", "_ZN7dravlen11OptionsFormE", "_ZN7dravlen9PluginRunEi",
        "_ZN7dravlen12CleanAddressEj", "_ZN7dravlen9LoadRulesEv", "_ZN7dravlen9FreeRulesEv"})
    EXPECT_EQ(module.Symbol(name), nullptr) << name;
}

TEST(PluginTest, OptionsFormText) {
  const std::vector<std::string> lines = {
      "STARTITEM 0",
      "Dravlen 1.0 BETA 3",
      "Type of clean:",
      "<#Clean code at current address only#At current address :R>"
      "<#Clean code at range of addresses#At range :R>"
      "<#Rebuild code to text file#Rebuild code :R>>",
      "",
      "",
      "",
      "<#Reanalyse code (very slow!)#Reanalyse code:C>",
      "",
      "<#Do not clean non-code (data, undefined) areas#Skip non-code bytes:C>",
      "",
      "<#Show a lot of useless messages#Debug-mode:C>",
      "",
      "<#Write a lot of useless messages to DRAVLEN.LOG#Write debug messages to log:C>>",
      "",
      "<~S~tarting address:$:32:16::>",
      "<~E~nding address:$:32:16::>",
      "<~F~ile name:A:256:16::>",
  };
  // Each line below gets a newline when joined, and the empty lines count too, both toward the 537
  // bytes and toward the exact match.
  EXPECT_EQ(std::strlen(OptionsForm), 537u);
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  EXPECT_EQ(OptionsForm, joined);
}

// The host reads five controls from the form, in the order of the fields.
TEST(PluginTest, OptionsFormControls) {
  using Kind = dravhost::FormControl::Kind;
  dravhost::Form form;
  std::string error;
  ASSERT_TRUE(dravhost::ParseForm(OptionsForm, &form, &error)) << error;
  EXPECT_EQ(form.title, "Dravlen 1.0 BETA 3");
  ASSERT_EQ(form.controls.size(), 5u);

  auto labels = [](const dravhost::FormControl& control) {
    std::vector<std::string> out;
    for (const auto& item : control.items) out.push_back(item.label);
    return out;
  };
  // Radio labels keep the blank before each item's ':R>', while check labels end at ':C>' and have
  // no blank because none is written there.
  EXPECT_EQ(form.controls[0].kind, Kind::RadioGroup);
  EXPECT_EQ(labels(form.controls[0]),
            (std::vector<std::string>{"At current address ", "At range ", "Rebuild code "}));
  EXPECT_EQ(form.controls[1].kind, Kind::CheckGroup);
  EXPECT_EQ(labels(form.controls[1]),
            (std::vector<std::string>{"Reanalyse code", "Skip non-code bytes", "Debug-mode",
                                      "Write debug messages to log"}));
  EXPECT_EQ(form.controls[2].kind, Kind::Address);
  EXPECT_EQ(form.controls[3].kind, Kind::Address);
  EXPECT_EQ(form.controls[4].kind, Kind::Text);
  // The limit is the 256 given in the field text '<~F~ile name:A:256:16::>'.
  EXPECT_EQ(form.controls[4].max_length, 256);
}

}  // namespace
}  // namespace dravlen
