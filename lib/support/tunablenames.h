// Numbers of the numeric tunables after the debug categories (TUNE_...) and of
// the string tunables (TUNES_...), generated from the table. Included by
// tunables.h after DebugCategory, whose values are the first numbers.
#pragma once

enum TunableNumber {
    TUNE_DEBUG_LAST_ = DT_LAST - 1,
#define TUNABLE_DEBUG(id, name, def, lo, hi, k, mod)
#define TUNABLE(id, name, def, lo, hi, k, mod) id,
#define TUNABLE_STRING(id, name, def)
#include "lib/support/tunables.def"
#undef TUNABLE_DEBUG
#undef TUNABLE
#undef TUNABLE_STRING
    // The number of numeric tunables; it names no tunable.
    TUNE_LAST,
#define TUNABLE_DEBUG(id, name, def, lo, hi, k, mod)
#define TUNABLE(id, name, def, lo, hi, k, mod)
#define TUNABLE_STRING(id, name, def) id,
#include "lib/support/tunables.def"
#undef TUNABLE_DEBUG
#undef TUNABLE
#undef TUNABLE_STRING
    // One past the last string tunable.
    TUNES_LAST
};
