/* Needs a header that is not there: the preprocessor stops here, and the unit runs without it. */
#include <missing_for_fixture.h>
int WINAPI InBrokenHeader(void);
