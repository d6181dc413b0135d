/*
 * Writes gradient test pictures and measures encoded ones with gdk-pixbuf, entirely in memory
 * until the save.
 */
#include "support/pictures.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "support/temp_home.h"

namespace zvtest {

bool write_picture(const std::string& path, int w, int h, const std::string& format) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  if (!pb) return false;
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are found through the stride, since they may be padded beyond w * 3 bytes. Red grows
      // with x and green with y: x = 50 of w = 100 gives 127.
      guchar* p = px + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / w);
      p[1] = static_cast<guchar>(y * 255 / h);
      p[2] = 128;
    }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) write_file(path.substr(0, slash) + "/.keep", "");
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save(pb, path.c_str(), format.c_str(), &err, nullptr);
  if (err) g_error_free(err);
  g_object_unref(pb);
  return ok;
}

PictureSize picture_size(const std::string& bytes) {
  PictureSize s;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err)) {
    // The pixbuf belongs to the loader, so it is not released here.
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
      s.w = gdk_pixbuf_get_width(pb);
      s.h = gdk_pixbuf_get_height(pb);
    }
    if (GdkPixbufFormat* f = gdk_pixbuf_loader_get_format(loader)) {
      gchar* name = gdk_pixbuf_format_get_name(f);
      s.format = name ? name : "";
      g_free(name);
    }
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write. The
    // result then stays 0 x 0 with an empty format.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (err) g_error_free(err);
  g_object_unref(loader);
  return s;
}

}  // namespace zvtest
