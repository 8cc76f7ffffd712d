// The end of the program, once the command is done.
//
// By then the command's work is kept: the database saved and closed, its
// lock released, the output written (FinishStandardOutput). What an
// ordinary exit still does is free: the static objects (the kernel's
// database, the page tables of the file last stored, the option
// validators) and every library's own, each destructor on code and data
// pages the run never touched. On a virtual machine where a first touch of a
// page costs 5-16 us that came to a third of a millisecond per command,
// for memory the kernel takes back at once anyway.
#pragma once

namespace cli {

// Flushes every stdio stream and ends the process with code at once, without
// the exit handlers. It exits the ordinary way when one may have work to do:
// while a plug-in module stays loaded (its static objects are its own), and
// in the sanitizer builds (the leak check runs at exit).
[[noreturn]] void EndProcess(int code);

}  // namespace cli
