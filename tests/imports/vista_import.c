/* Imports a function that Windows XP lacks (kernel32's InitializeSRWLock, new in Vista): the
 * import checks must refuse this program. It is never run. */
#include <windows.h>

int main(void)
{
    SRWLOCK lock;
    InitializeSRWLock(&lock);
    return 0;
}
