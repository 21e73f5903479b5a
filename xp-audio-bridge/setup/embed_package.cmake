# Writes the package identity the setup tool is built with: the INF bytes, and the length and
# SHA-256 of the driver file. cmake -DINF=... -DSYS=... -DOUT=... -P embed_package.cmake
file(READ ${INF} inf_hex HEX)
file(SIZE ${INF} inf_length)
file(SIZE ${SYS} sys_length)
file(SHA256 ${SYS} sys_sha256)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," inf_bytes "${inf_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sys_digest "${sys_sha256}")
file(WRITE ${OUT}.new
"// Generated from the bridge package at build time.
#include \"setup_package.h\"

const unsigned char EmbeddedBridgeInf[] = {${inf_bytes}};
const size_t EmbeddedBridgeInfLength = ${inf_length};
const uint64_t EmbeddedDriverLength = ${sys_length};
const unsigned char EmbeddedDriverSha256[32] = {${sys_digest}};
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
