// The strict syntax check against an independent parser: every text it passes as one object
// (and that is strict UTF-8, which the other parser also demands) must parse there as an object.
// Numbers beyond a double are left out: the other parser refuses them, as RFC 8259 allows.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tests/fuzz/fuzz_other_json.h"

#include "app/utf8_validate.h"
#include "net/json_syntax.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = (const char *)data;
    int ok = json_syntax_is_object(text, size);
    if (!ok) return 0;
    // one object, no white space around it
    FUZZ_CHECK(size >= 2 && text[0] == '{' && text[size - 1] == '}');
    FUZZ_CHECK(memchr(text, 0, size) == nullptr);
    uint32_t units = 0;
    int visible = 0;
    if (!utf8_check_strict(data, size, &units, &visible)) return 0;
    bool judged = true;
    nlohmann::json parsed = other_parse(text, size, &judged);
    if (!judged) return 0;
    FUZZ_CHECK(!parsed.is_discarded());
    FUZZ_CHECK(parsed.is_object());
    return 0;
}
