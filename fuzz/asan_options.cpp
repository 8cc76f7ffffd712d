// The sanitizer settings every fuzzer starts with; ASAN_OPTIONS still
// overrides them.
//
// A fuzzer runs millions of small inputs, each of which makes and frees a
// database. With the defaults, every freed block waits in a 256 MB
// quarantine, so each input's allocations land on fresh memory (a page
// fault per page), and the first 4 KiB of every allocation is filled with a
// marker byte; together that was half the time of an input. A use after
// free inside one input is still caught with 16 MB of quarantine, many
// times what an input allocates.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}
