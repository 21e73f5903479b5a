/* Imports from bcrypt.dll, a DLL that XP does not have and the import checks have no list for:
 * they must refuse this program, linked with the import library or delay-loading bcrypt.dll
 * through one made with "dlltool -y". It is never run. */
#include <windows.h>
#include <bcrypt.h>

int main(void)
{
    unsigned char bytes[4];
    return (int)BCryptGenRandom(NULL, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}
