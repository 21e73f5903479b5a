# Writes the PEM bundle IN as a C array with its NUL into OUT (the reminder client's roots).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2 + 1")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "/* Generated from ${IN} at build time. */\n#include <stddef.h>\n"
    "const char qv_notify_roots_pem[] = {\n${bytes}0x00};\nconst size_t qv_notify_roots_pem_size = ${size};\n")
