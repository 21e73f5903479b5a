/* Imports advapi32's RegGetValueW, which came with Server 2003 SP1: the headers declare it for XP
 * too, but XP SP3 lacks it, and the import checks must refuse this program. It is never run. */
#include <windows.h>

int main(void)
{
    DWORD size = 0;
    return (int)RegGetValueW(HKEY_CURRENT_USER, L"Software", L"x", RRF_RT_ANY, NULL, NULL, &size);
}
