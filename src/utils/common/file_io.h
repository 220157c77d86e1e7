// The operating-system layer, all of it: kept while code still includes it
// whole. New code includes the header of the concern it needs.
#ifndef XRIT_COMMON_FILE_IO_H
#define XRIT_COMMON_FILE_IO_H

#include "utils/common/console.h"
#include "utils/common/files.h"
#include "utils/common/folders.h"
#include "utils/common/signals.h"
#include "utils/common/system_error.h"
#include "utils/common/system_facts.h"
#include "utils/common/temporary_files.h"

#endif  // XRIT_COMMON_FILE_IO_H
