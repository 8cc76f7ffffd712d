// A library opened by name while the program runs, and the functions found
// in it.
//
// The program opens some of its libraries when it first calls them rather
// than at start (the emulator, the scanner, the decoder, the hash): each of
// those units defines the functions of the library's API that the program
// calls and passes every call on to the function found here. The library is
// opened with its symbols kept to itself (RTLD_LOCAL), so that they do not
// take the place of those stand-ins, and it stays open while the program
// runs.
//
// Example: SharedLibrary library("libz.so.1"); decltype(&crc32) f;
// library.Find("crc32", &f) sets f, or leaves it null and error() says
// "libz.so.1: no crc32 in it"; a library that cannot be opened says why,
// as the dynamic loader words it, and finds nothing.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace wb::files {

class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname)
      : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ = why ? why : soname_ + ": cannot be opened";
    }
  }

  // Sets function to the library's function of that name; when there is
  // none, the first such name is the error.
  template <typename F>
  bool Find(const char* name, F* function) {
    *function = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    if (*function == nullptr && error_.empty()) error_ = soname_ + ": no " + name + " in it";
    return *function != nullptr;
  }

  // Whether the library was opened and every function asked for was found.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // For a library the program cannot go on without: unless ok(), ends the
  // program at once with "dravlen: cannot load " and the error, exit status
  // 127 (what a shell gives a program it cannot run).
  void ExitUnlessOk() const {
    if (ok()) return;
    std::fprintf(stderr, "dravlen: cannot load %s\n", error_.c_str());
    std::_Exit(127);
  }

 private:
  std::string soname_;
  void* handle_;
  std::string error_;
};

}  // namespace wb::files
