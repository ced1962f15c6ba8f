// Saves the whole screen of $DISPLAY as a PNG: screenshot <out.png>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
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
  g_object_unref(shot);
  return 0;
}
