# Writes the PEM bundle IN as a C array with its NUL into OUT (the reminder client's roots),
# once it holds COUNT certificates with the SHA-256 given; SOURCE names where it came from.
include(${CMAKE_CURRENT_LIST_DIR}/check_roots.cmake)
qv_check_roots("${IN}" "${COUNT}" "${SHA256}")
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2 + 1")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "/* Generated at build time from ${SOURCE}: ${COUNT} certificates, SHA-256 ${SHA256}. */\n"
    "#include <stddef.h>\n"
    "const char qv_notify_roots_pem[] = {\n${bytes}0x00};\nconst size_t qv_notify_roots_pem_size = ${size};\n")
