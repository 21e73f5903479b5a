#pragma once
// An IStream over a fixed buffer the caller owns: it never grows, and a write, seek or size past
// the buffer fails and leaves the overflow flag set, so an encoder that ignores a failed write
// still cannot pass a cut-short image off as whole.
#include <windows.h>
#include <objidl.h>

// A new stream with one reference over buffer[0..capacity); null when memory runs out.
IStream *bounded_stream_create(unsigned char *buffer, unsigned capacity);
// The highest byte written so far and whether anything went past the capacity.
unsigned bounded_stream_size(IStream *stream);
int bounded_stream_overflowed(IStream *stream);
