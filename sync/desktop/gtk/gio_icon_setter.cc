/*
 * Draws small PNG icons with cairo, keeps them in the cache folder and points a file's GIO
 * metadata at them by URI. The picture's file name carries all that varies in it, so a file
 * already there is used again without drawing. The setters first get an icon file and then call
 * SetIconFile; an empty name means failure from the drawing step but removal to SetIconFile, so
 * the setters must stop on it in between.
 */
#include "sync/desktop/gtk/gio_icon_setter.h"

#include <cairo.h>
#include <errno.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "sync/logging/pnlog.h"

namespace {

constexpr int kIconSize = 128;
constexpr const char* kCustomIcon = "metadata::custom-icon";

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Writes the surface to `file` through a temporary name, so a reader never
// sees half an image.
bool SavePng(cairo_surface_t* surface, const std::string& file) {
    const std::string temp = file + ".new";
    if (cairo_surface_write_to_png(surface, temp.c_str()) != CAIRO_STATUS_SUCCESS) return false;
    // The mode is set before the rename, so the final name appears with owner-only access already
    // in place.
    chmod(temp.c_str(), 0600);
    return rename(temp.c_str(), file.c_str()) == 0;
}

void DrawFolder(cairo_t* cr, bool read_write) {
    const double s = kIconSize;
    // The tab, then the body.
    cairo_set_source_rgb(cr, 0.36, 0.58, 0.86);
    // The tab reaches down to 0.32 of the size (about 41 of 128 pixels) and the body starts at
    // 0.26 (about 33), so the body is painted over the tab's lower edge and leaves no gap.
    cairo_rectangle(cr, s * 0.08, s * 0.18, s * 0.36, s * 0.14);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.45, 0.67, 0.93);
    cairo_rectangle(cr, s * 0.08, s * 0.26, s * 0.84, s * 0.58);
    cairo_fill(cr);
    // The badge: two arrows for read-write, a bar for read-only.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, s * 0.06);
    const double cx = s * 0.5;
    const double cy = s * 0.56;
    if (read_write) {
        // With cairo's y running down, 1.1 to 1.9 pi is the upper arc and 0.1 to 0.9 pi the lower
        // one, which leaves a gap of 36 degrees on each side. The stroke between them clears the
        // path; otherwise a line would join the arcs.
        cairo_arc(cr, cx, cy, s * 0.16, M_PI * 1.1, M_PI * 1.9);
        cairo_stroke(cr);
        cairo_arc(cr, cx, cy, s * 0.16, M_PI * 0.1, M_PI * 0.9);
        cairo_stroke(cr);
    } else {
        cairo_move_to(cr, cx - s * 0.16, cy);
        cairo_line_to(cr, cx + s * 0.16, cy);
        cairo_stroke(cr);
    }
}

void DrawDocument(cairo_t* cr, const std::string& extension) {
    const double s = kIconSize;
    cairo_set_source_rgb(cr, 0.62, 0.62, 0.62);
    cairo_rectangle(cr, s * 0.18, s * 0.06, s * 0.64, s * 0.88);
    cairo_fill(cr);
    if (extension.empty()) return;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, s * 0.14);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, extension.c_str(), &extents);
    // Centres the ink rather than the text origin. For a width of 40 and a bearing of 2, the
    // origin is 44 - 2 = 42, so the ink covers 44 to 84 of 128.
    cairo_move_to(cr, (s - extents.width) / 2 - extents.x_bearing, s * 0.88);
    cairo_show_text(cr, extension.c_str());
}

// The ring and the progress arc over the file's icon.
void DrawProgress(cairo_t* cr, uint32_t percent) {
    const double w = kIconSize;
    const double h = kIconSize;
    const double m = std::min(w, h);
    const double cx = w / 2;
    const double cy = h / 2;
    // Showing text leaves a current point behind, and cairo_arc would draw a line from it to the
    // start of the circle.
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, m / 3.4, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.3);
    cairo_fill(cr);
    // At 128 pixels the disc's radius is about 37.6, the ring's 22.5, the grey line is 6 wide and
    // the progress arc over it 10. The lower bound of 1.0 keeps the lines visible should the size
    // become small.
    const double radius = m / 5.6888889;
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    cairo_set_line_width(cr, std::max(1.0, m / 21.33333));
    cairo_set_source_rgba(cr, 0.702, 0.702, 0.702, 0.9);
    cairo_stroke(cr);
    // The angles are counted counter-clockwise with y up; cairo's y runs
    // down, so they are negated and the arc drawn the other way.
    const ProgressArc arc = ProgressArcFor(percent);
    cairo_new_path(cr);
    // A start of 0 and an end of 90, for example, become 0 and -pi/2: a quarter turn from the
    // right edge up to the top.
    cairo_arc_negative(cr, cx, cy, radius, -static_cast<double>(arc.start) * M_PI / 180,
                       -static_cast<double>(arc.end) * M_PI / 180);
    cairo_set_line_width(cr, std::max(1.0, m / 12.8));
    cairo_set_source_rgba(cr, 0, 0.765, 1, 1);
    cairo_stroke(cr);
}

}  // namespace

GioIconSetter::GioIconSetter(std::string cache_folder) : cache_(std::move(cache_folder)) {}

bool GioIconSetter::EnsureCache() {
    // Only the last folder of the path is made; its parent must exist. EEXIST also covers a plain
    // file or a link of that name, so the lstat below accepts nothing but a real directory.
    if (mkdir(cache_.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return lstat(cache_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string GioIconSetter::FolderIconFile(bool read_write) {
    if (!EnsureCache()) return std::string();
    const std::string file = cache_ + (read_write ? "/RW_folder.png" : "/RO_folder.png");
    if (Exists(file)) return file;
    // Cairo returns an error object here rather than null. Drawing on it does nothing and writing
    // it fails, so SavePng is the one place where a failure must be checked.
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
    cairo_t* cr = cairo_create(surface);
    DrawFolder(cr, read_write);
    cairo_destroy(cr);
    const bool saved = SavePng(surface, file);
    cairo_surface_destroy(surface);
    return saved ? file : std::string();
}

std::string GioIconSetter::ProgressIconFile(const std::string& extension, uint32_t percent) {
    // Percentages run from 0 to 100, so an extension has at most 101 pictures, such as
    // progress_pdf_40.png.
    if (!EnsureCache() || percent > 100) return std::string();
    // The extension is letters and digits only (IconExtensionOf).
    const std::string file =
        cache_ + "/progress_" + extension + "_" + std::to_string(percent) + ".png";
    if (Exists(file)) return file;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
    cairo_t* cr = cairo_create(surface);
    DrawDocument(cr, extension);
    DrawProgress(cr, percent);
    cairo_destroy(cr);
    const bool saved = SavePng(surface, file);
    cairo_surface_destroy(surface);
    return saved ? file : std::string();
}

bool GioIconSetter::SetIconFile(const std::string& path, const std::string& icon) {
    // A path that went meanwhile gets no icon.
    if (!Exists(path)) return false;
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    bool ok;
    if (icon.empty()) {
        // Setting the attribute with the invalid type removes it. Both branches use the no-follow
        // flag, so a symbolic link's own metadata is meant, not its target's.
        ok = g_file_set_attribute(file, kCustomIcon, G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                                  G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
    } else {
        // The conversion needs an absolute path. When it fails, `error` stays null and the log
        // says "no icon file".
        gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
        ok = uri != nullptr &&
             g_file_set_attribute_string(file, kCustomIcon, uri,
                                         G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
        g_free(uri);
    }
    if (!ok)
        DebugLog(LOG_FS, "Icon of %s not changed: %s", path.c_str(),
                 error != nullptr ? error->message : "no icon file");
    g_clear_error(&error);
    g_object_unref(file);
    return ok;
}

bool GioIconSetter::SetFolderIcon(const std::string& path, bool read_write) {
    const std::string icon = FolderIconFile(read_write);
    return !icon.empty() && SetIconFile(path, icon);
}

bool GioIconSetter::SetProgressIcon(const std::string& path, const std::string& extension,
                                    uint32_t percent) {
    const std::string icon = ProgressIconFile(extension, percent);
    return !icon.empty() && SetIconFile(path, icon);
}

bool GioIconSetter::RemoveIcon(const std::string& path) {
    return SetIconFile(path, std::string());
}

void GioIconSetter::Schedule(std::function<void()> work) {
    // The work moves to the heap because it outlives this call. GLib calls the last function when
    // the source goes away, so the copy is freed after the run, and also if the source is removed
    // without running.
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
