// QR images of a text (a share link): libqrencode encodes it (UTF-8, the
// smallest version, level L, 8-bit, case kept) and cairo draws one square
// per dark module on white, or one dot per module on a transparent ground.
//
// Threads: any.
#pragma once

#include <string>

typedef struct _cairo_surface cairo_surface_t;

// Null when the text cannot be encoded or `size` (pixels) is smaller than the
// symbol's width in modules (which is printed). The caller destroys it.
cairo_surface_t* QrImageForString(const std::string& text, int size);
cairo_surface_t* QrTransparentImageForString(const std::string& text, int size);
// The same written as a PNG file; false when none could be made.
bool WriteQrPng(const std::string& text, int size, const std::string& path);
