// The plug-in record of interface version 76, as the host reads it.
#pragma once

constexpr int IDP_INTERFACE_VERSION = 76;

// Flags of the record.
constexpr int PLUGIN_UNL = 8;  // unload the module after each call of the run entry

// Answers of the initialisation entry.
constexpr int PLUGIN_SKIP = 0;  // not available
constexpr int PLUGIN_OK = 1;    // available; the host may unload it when it likes
constexpr int PLUGIN_KEEP = 2;  // available and kept in memory

// Nine fields in this order. On the host's 32-bit platform each field is 32
// bits; on a 64-bit build the entries and texts are pointers of the platform.
struct plugin_t {
  int version;
  int flags;
  int (*init)();
  void (*term)();
  void (*run)(int arg);
  const char* comment;
  const char* help;
  const char* wanted_name;
  const char* wanted_hotkey;
};

// The name of the one symbol a module exports.
constexpr const char* PLUGIN_SYMBOL = "PLUGIN";
