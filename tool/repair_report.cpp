// The report of what a run found and did, written after the closing message.
#include "tool/tblmend.hpp"

void report4print(const REPORT4 *, int) {}
