// The start-up settings record, in its initial values until the command line changes them.
#include "core/settings.h"

Settings settings;
