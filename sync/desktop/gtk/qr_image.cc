/*
 * Turns a text into a cairo surface holding its QR symbol. Both image functions go through Draw,
 * where a flag decides the module size, shape and background; WriteQrPng saves the square form and
 * releases the surface itself.
 */
#include "sync/desktop/gtk/qr_image.h"

#include <cairo.h>
#include <qrencode.h>

#include <cmath>
#include <cstdio>

namespace {

cairo_surface_t* Draw(const std::string& text, int size, bool dots) {
    if (text.empty() || size <= 0) return nullptr;
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
    if (code == nullptr) return nullptr;
    const int width = code->width;
    if (size < width) {
        printf("Image size is less than qr code size (%d)\n", width);
        QRcode_free(code);
        return nullptr;
    }
    // Squares round down to fit within size, dots round to the nearest. For size 90 and 25
    // modules, 3.6 becomes 3 for squares, a 75 pixel side, and 4 for dots, a 100 pixel side,
    // larger than asked.
    const int module =
        dots ? static_cast<int>(std::lround(static_cast<double>(size) / width)) : size / width;
    const int side = module * width;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    // A new ARGB32 surface is transparent, so the dots need no background.
    if (!dots) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // The lowest bit marks a dark module.
            if ((code->data[y * width + x] & 1) == 0) continue;
            if (dots) {
                // Without a new sub-path a line would join this dot to the last.
                cairo_new_sub_path(cr);
                cairo_arc(cr, x * module + module / 2.0, y * module + module / 2.0, module / 2.0, 0,
                          2 * M_PI);
            } else {
                cairo_rectangle(cr, x * module, y * module, module, module);
            }
        }
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    QRcode_free(code);
    return surface;
}

}  // namespace

cairo_surface_t* QrImageForString(const std::string& text, int size) {
    return Draw(text, size, false);
}

cairo_surface_t* QrTransparentImageForString(const std::string& text, int size) {
    return Draw(text, size, true);
}

bool WriteQrPng(const std::string& text, int size, const std::string& path) {
    cairo_surface_t* surface = QrImageForString(text, size);
    if (surface == nullptr) return false;
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}
