// Modes whose parts are not in this build yet. Each reports so and fails; none ever passes.
#include "selftest/selftest.h"

