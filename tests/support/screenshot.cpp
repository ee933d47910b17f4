// Saves a part of an X display as a PNG file, for the desktop tests'
// screenshots and the QR decoder: fenn-screenshot OUT.png X Y WIDTH HEIGHT
// (root-window coordinates; the display from DISPLAY).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: fenn-screenshot OUT.png X Y WIDTH HEIGHT\n");
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "fenn-screenshot: cannot open the display\n");
        return 1;
    }
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]), w = std::atoi(argv[4]), h = std::atoi(argv[5]);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
    if (shot == nullptr) {
        std::fprintf(stderr, "fenn-screenshot: cannot read the screen\n");
        return 1;
    }
    GError* err = nullptr;
    const gboolean saved = gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr);
    g_object_unref(shot);
    if (!saved) {
        std::fprintf(stderr, "fenn-screenshot: %s\n", err ? err->message : "cannot save");
        if (err) g_error_free(err);
        return 1;
    }
    return 0;
}
