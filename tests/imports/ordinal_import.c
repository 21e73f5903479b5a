/* Imports ws2_32's closesocket by ordinal alone (through ordinal_import.def): the import checks
 * must refuse it, since no list says what XP exports under that number. It is never run. */
#include <winsock2.h>

int main(void) { return closesocket(INVALID_SOCKET); }
