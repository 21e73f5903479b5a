// Stand-ins for the parts of the interface that are not in this build yet: none are left; the
// library stays so that the programs linking it need no change when a stand-in comes back. A
// stand-in says once on standard error that it is missing, does nothing and never reports success.
#include "ui/window_deps.h"
