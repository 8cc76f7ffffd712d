// The options form in the host's form language: 18 lines, 537 characters.
// Its controls fill Mode, Switches, Start, End and OutputFile, in that order.
//
// Data only, so that the workbench's form tests parse the very text the
// module asks with.
#pragma once

namespace dravlen {

inline constexpr char OptionsForm[] =
    "STARTITEM 0\n"
    "Dravlen 1.0 BETA 3\n"
    "Type of clean:\n"
    "<#Clean code at current address only#At current address :R>"
    "<#Clean code at range of addresses#At range :R>"
    "<#Rebuild code to text file#Rebuild code :R>>\n"
    "\n"
    "\n"
    "\n"
    "<#Reanalyse code (very slow!)#Reanalyse code:C>\n"
    "\n"
    "<#Do not clean non-code (data, undefined) areas#Skip non-code bytes:C>\n"
    "\n"
    "<#Show a lot of useless messages#Debug-mode:C>\n"
    "\n"
    "<#Write a lot of useless messages to DRAVLEN.LOG#Write debug messages to log:C>>\n"
    "\n"
    "<~S~tarting address:$:32:16::>\n"
    "<~E~nding address:$:32:16::>\n"
    "<~F~ile name:A:256:16::>\n";

}  // namespace dravlen
