/* Included after windows.h, whose macros it uses; after the header the preprocessor stops on. */
#if _WIN32_WINNT >= 0x0A00
int WINAPI FromWindows10(void);
#endif
