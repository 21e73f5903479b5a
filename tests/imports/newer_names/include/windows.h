/* Fixture for xp-api-newer-names.py: which declarations count as "only after XP". */
#ifndef FIXTURE_WINDOWS_H
#define FIXTURE_WINDOWS_H
/* WINAPI and STDAPI_ are two spellings of the same calling convention, so a declaration may carry
   its return type either before the macro or inside its parentheses. */
#define WINAPI __stdcall
#define STDAPI_(type) type __stdcall
#define _WIN32_WINNT_WS03 0x0502
#define NTDDI_VISTA 0x06000000

int WINAPI OnEveryVersion(void);

#if _WIN32_WINNT >= 0x0501
int WINAPI FromXp(void);
#endif

#if (_WIN32_WINNT >= _WIN32_WINNT_WS03)
int WINAPI FromServer2003(void);
#if NTDDI_VERSION >= NTDDI_VISTA
STDAPI_(int) FromVistaNested(void);
#else
int WINAPI OnlyServer2003(void);
#endif
/* Declared again after the guard without any condition, so this one does not depend on the version
   at all. */
int WINAPI AlsoOutsideTheGuard(void);
typedef int WINAPI NewerFunctionType(void);
#elif _WIN32_WINNT == 0x0501
int WINAPI OnlyXp(void);
#else
int WINAPI BeforeXp(void);
#endif

int WINAPI AlsoOutsideTheGuard(void);

#if _WIN32_WINNT < 0x0600
#if _WIN32_WINNT > 0x0501
/* Together the two nested tests admit 0x0502 up to 0x05FF. */
int WINAPI BetweenXpAndVista(void);
#endif
#endif

/* MentionedOnlyInAComment is declared for Windows 7 only */
#if _WIN32_WINNT >= 0x0601
int WINAPI MentionedOnlyInAComment(void);
#endif

#ifdef FIXTURE_NEVER_DEFINED
int WINAPI NeverDeclared(void);
#endif
#endif
