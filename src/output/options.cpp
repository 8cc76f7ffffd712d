#include "output/options.h"

uint16_t Switches = ReanalyseCode | WriteLog;
