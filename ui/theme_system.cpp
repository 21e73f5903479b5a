// The system's high-contrast switch.
#include <windows.h>

#include "ui/theme.h"

// Asks Windows for the high-contrast flag, with cbSize filled in first because the call requires
// it.
int ui_system_high_contrast(void)
{
    HIGHCONTRASTW contrast;
    ZeroMemory(&contrast, sizeof(contrast));
    contrast.cbSize = sizeof(contrast);
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0)) return 0;
    return (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
}
