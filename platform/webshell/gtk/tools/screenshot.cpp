// Saves the whole screen of $DISPLAY as a PNG: screenshot <out.png> [x y]...
// With points, also prints the colour at each, one line per point, as #rrggbb (for tests that look at
// what is shown; several points come from the same moment).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s <out.png> [x y]...\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root);
  const int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) {
    std::fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  GError* err = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr)) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], err->message);
    return 1;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    const int x = std::atoi(argv[i]);
    const int y = std::atoi(argv[i + 1]);
    if (x < 0 || y < 0 || x >= w || y >= h) {
      std::fprintf(stderr, "point outside the screen\n");
      return 1;
    }
    const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    std::printf("#%02x%02x%02x\n", px[0], px[1], px[2]);
  }
  g_object_unref(shot);
  return 0;
}
