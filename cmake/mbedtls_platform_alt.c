/* gmtime_r for mbedTLS's certificate dates: XP's msvcrt has no gmtime_s, so the date is
 * computed from the Unix time here (proleptic Gregorian, UTC). */
#include <string.h>
#include <time.h>
#include "mbedtls/build_info.h"
#include "mbedtls/platform_time.h"

struct tm *mbedtls_platform_gmtime_r(const mbedtls_time_t *tt, struct tm *tm_buf)
{
    /* Negative times are refused: the divisions below truncate toward zero and would give negative
       hours and days. */
    if (tt == NULL || tm_buf == NULL || *tt < 0) return NULL;
    long long t = (long long)*tt;
    long long days = t / 86400;
    long long rem = t % 86400;
    memset(tm_buf, 0, sizeof(*tm_buf));
    tm_buf->tm_hour = (int)(rem / 3600);
    tm_buf->tm_min = (int)(rem % 3600 / 60);
    tm_buf->tm_sec = (int)(rem % 60);
    /* Day 0, 1 January 1970, was a Thursday, which is 4 counted from Sunday. */
    tm_buf->tm_wday = (int)((days + 4) % 7);
    /* civil-from-days (Howard Hinnant's algorithm) */
    long long z = days + 719468;
    /* Eras are 400 years of 146097 days, and years here begin on 1 March. Day 59 gives z 719527,
       era 4, yoe 370 and doy 0: 1 March 1970. */
    long long era = z / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    /* January and February close the March-based year, so they belong to the next calendar year. */
    if (m <= 2) y += 1;
    tm_buf->tm_year = (int)(y - 1900);
    tm_buf->tm_mon = (int)(m - 1);
    tm_buf->tm_mday = (int)d;
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int leap = ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0;
    tm_buf->tm_yday = before[m - 1] + (int)d - 1 + ((m > 2) ? leap : 0);
    return tm_buf;
}
