#pragma once
// Between the portable loader and its Win32 file front (image_loader_file.cpp).
#include <stdio.h>

#include "ui/image_loader.h"

// The decode steps on an open file whose size was checked: budget reset, header info,
// dimension check, EXIF orientation, rewind, decode and fit. *out is zeroed by the caller.
// *tables_refused tells whether the file failed the JPEG table check (image_jpeg_tables_check).
int image_load_open_file(FILE *file, int box_width, int box_height, DecodedImage *out, bool *tables_refused);
