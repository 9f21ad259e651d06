// What the memo module shares with the table module.
#pragma once

#include "engine/engine4.hpp"

// Gives back the memo text's own buffer (not the shared empty text).
void column4memo_release(MEMOTEXT4 *memo);
