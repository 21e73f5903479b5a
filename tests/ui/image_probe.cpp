// Loads images through the loader for the oracle test: each line of the list file is
// "BOX_WIDTH BOX_HEIGHT INPUT OUTPUT"; OUTPUT gets "code width height source_width
// source_height budget_bytes_in_use\n" followed by the fitted B, G, R, A pixels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "ui/image_loader.h"
#ifdef _WIN32
#include <windows.h>
#endif

static int load(const char *input, int box_width, int box_height, DecodedImage *image)
{
#ifdef _WIN32
    wchar_t path[1024];
    if (!MultiByteToWideChar(CP_UTF8, 0, input, -1, path, 1024)) return -1;
    return image_load_file(path, box_width, box_height, image);
#else
    FILE *f = fopen(input, "rb");
    if (f == NULL) return -1;
    std::vector<uint8_t> bytes(IMAGE_INPUT_MAX + 2);
    size_t n = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return image_load_memory(bytes.data(), (uint32_t)n, box_width, box_height, image);
#endif
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: image-probe LIST\n");
        return 2;
    }
    FILE *list = fopen(argv[1], "r");
    if (list == NULL) return 2;
    char line[4096];
    int lines = 0;
    while (fgets(line, sizeof(line), list) != NULL) {
        line[strcspn(line, "\r\n")] = 0;
        int bw, bh, used = 0;
        if (sscanf(line, "%d %d %n", &bw, &bh, &used) != 2) continue;
        char *input = line + used;
        char *output = strrchr(input, ' ');
        if (output == NULL) return 2;
        *output++ = 0;
        DecodedImage image;
        int code = load(input, bw, bh, &image);
        FILE *out = fopen(output, "wb");
        if (out == NULL) return 2;
        fprintf(out, "%d %u %u %u %u %u\n", code, image.width, image.height, image.source_width,
                image.source_height, image_budget_in_use());
        if (image.pixels != NULL) fwrite(image.pixels, 4, (size_t)image.width * image.height, out);
        fclose(out);
        image_free_pixels(&image);
        ++lines;
    }
    fclose(list);
    printf("image-probe: %d images\n", lines);
    return 0;
}
