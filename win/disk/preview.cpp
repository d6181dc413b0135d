/*
 * Turns a picture inside the account's folders into a small PNG and returns its bytes, making the
 * PNG only when the cache has none for the picture's current state. get_preview checks the
 * requested path, resolves it to a real file, derives a cache name from that file's size and time,
 * and calls make_thumbnail if that name is not there yet. That step loads, scales, encodes and
 * writes the PNG, and get_preview then reads the file back. The functions here share no state, so
 * concurrent calls meet only in the cache folder.
 */
#include "preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "account.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/fs_ops.h"
#include "process.h"

namespace {

// Lets unique_ptr drop the GObject reference, so every early return in make_thumbnail_file
// releases its images.
struct pixbuf_unref {
  void operator()(GdkPixbuf* p) const {
    if (p) g_object_unref(p);
  }
};
using pixbuf_ptr = std::unique_ptr<GdkPixbuf, pixbuf_unref>;

// A route path the folders may hold: "/" segments without ".", ".." or
// control characters.
bool plain_route_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  size_t start = 1;
  // Segments are compared whole, so "/a/../b" is refused while "/a..b" passes. Empty segments, as
  // in "//" or after a final "/", pass too.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The real path of a regular file inside one of the folders, or "".
std::string inside_file(const std::string& candidate, const std::string folders[2]) {
  // Links are resolved before the folder test, so a link inside the folder that points outside it
  // is judged by its target.
  const std::string real = resolved_path(candidate);
  if (real.empty()) return real;
  struct stat st {};
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  for (int i = 0; i < 2; ++i)
    if (is_inside_folder(real, folders[i])) return real;
  return std::string();
}

}  // namespace

void fit_size(int w, int h, int width, int height, int* out_w, int* out_h) {
  *out_w = width;
  *out_h = height;
  if (w <= 0 || h <= 0) return;
  // A 400 x 200 picture in a 128 x 128 box has ratio 2 and becomes 128 x 64. A square picture
  // takes the else branch.
  const double ratio = static_cast<double>(w) / static_cast<double>(h);
  if (w > h)
    *out_h = static_cast<int>(static_cast<double>(width) / ratio);
  else
    *out_w = static_cast<int>(ratio * static_cast<double>(height));
  // Truncation can reach 0: 1000 x 2 in a box 128 wide gives 128 / 500 = 0.256, which is raised to
  // 1 pixel.
  if (*out_w < 1) *out_w = 1;
  if (*out_h < 1) *out_h = 1;
}

GdkPixbuf* fit_image(GdkPixbuf* image, int width, int height) {
  if (image == nullptr || width <= 0 || height <= 0) return nullptr;
  int w = 0, h = 0;
  fit_size(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), width, height, &w, &h);
  return gdk_pixbuf_scale_simple(image, w, h, GDK_INTERP_BILINEAR);
}

int get_encoder_clsid(const char* mime_type, std::string* format) {
  if (mime_type == nullptr) return -1;
  GSList* formats = gdk_pixbuf_get_formats();
  int index = 0, found = -1;
  // The index also advances past formats that cannot be written, so it is a position in
  // gdk-pixbuf's full list.
  for (GSList* it = formats; it && found < 0; it = it->next, ++index) {
    auto* f = static_cast<GdkPixbufFormat*>(it->data);
    if (!gdk_pixbuf_format_is_writable(f)) continue;
    gchar** types = gdk_pixbuf_format_get_mime_types(f);
    for (gchar** t = types; t && *t; ++t) {
      if (std::string(*t) != mime_type) continue;
      found = index;
      if (format) {
        gchar* name = gdk_pixbuf_format_get_name(f);
        *format = name ? name : "";
        g_free(name);
      }
      break;
    }
    g_strfreev(types);
  }
  // Frees the list alone; the formats in it belong to gdk-pixbuf.
  g_slist_free(formats);
  return found;
}

int make_thumbnail_file(const std::string& source, const std::string& target, int size) {
  GError* error = nullptr;
  pixbuf_ptr image(gdk_pixbuf_new_from_file(source.c_str(), &error));
  if (!image) {
    LOG_ERROR("Can't read image (%s): %s", source.c_str(), error ? error->message : "?");
    if (error) g_error_free(error);
    return EINVAL;
  }
  pixbuf_ptr fitted(fit_image(image.get(), size, size));
  std::string format;
  if (!fitted || get_encoder_clsid("image/png", &format) < 0) {
    LOG_ERROR("Can't scale image (%s)", source.c_str());
    return EIO;
  }
  gchar* bytes = nullptr;
  gsize len = 0;
  // error is still null here, as GError requires, because a failed load has already returned.
  if (!gdk_pixbuf_save_to_buffer(fitted.get(), &bytes, &len, format.c_str(), &error, nullptr)) {
    LOG_ERROR("Can't encode preview (%s): %s", source.c_str(), error ? error->message : "?");
    if (error) g_error_free(error);
    return EIO;
  }
  // The length is passed explicitly because PNG data contains zero bytes. The string is a copy, so
  // bytes is freed on success and failure alike.
  const int err = zv::write_file_atomic(target, std::string(bytes, len));
  g_free(bytes);
  if (err != 0) {
    LOG_ERROR("Can't write preview (%s), err=%i", target.c_str(), err);
    return EIO;
  }
  return 0;
}

int make_thumbnail(const std::string& source, const std::string& target, int size) {
  return make_thumbnail_file(source, target, size);
}

std::optional<std::string> get_preview(const Account& account, const std::string& path, int size) {
  if (!plain_route_path(path)) {
    LOG_ERROR("Preview refused (%s)", path.c_str());
    return std::nullopt;
  }
  const std::string folders[2] = {resolved_path(account.sync_dir), resolved_path(account.cache_dir)};
  const std::string& root = account.mode == 1 ? account.cache_dir : account.sync_dir;
  // The path as it stands (a full path into the folder), else below the
  // folder.
  bool refused = false;
  // Sets refused when something exists but is no regular file inside the folders; this only
  // selects the log message below.
  auto take = [&](const std::string& candidate) {
    if (!utf8_FileExists(candidate.c_str())) return std::string();
    std::string file = inside_file(candidate, folders);
    refused = refused || file.empty();
    return file;
  };
  std::string source = take(path);
  if (source.empty() && !root.empty()) source = take(root + path);
  const std::string shown = source.empty() ? root + path : source;
  LOG_TRACE("path:%s", shown.c_str());
  struct stat st {};
  // This stat also fills st, whose size and time go into the cache name.
  if (source.empty() || stat(source.c_str(), &st) != 0) {
    if (refused)
      LOG_ERROR("Preview refused: not a file in the folder (%s)", path.c_str());
    else
      LOG_ERROR("Original image doesn't exists (%s)", shown.c_str());
    return std::nullopt;
  }
  // The source's own bytes too: "\" is no separator here.
  const std::string version = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                              std::to_string(st.st_mtim.tv_nsec) + ":" + source;
  // A changed size or time gives a new name, so an outdated preview is bypassed, not overwritten.
  const std::string cached = get_cache_file_path(source, account.server, account.login, version);
  LOG_TRACE("cached preview:%s", cached.c_str());
  // A result ending in "/" is the cache root itself, not a file to write.
  if (cached.empty() || cached.back() == '/') return std::string();
  if (!utf8_FileExists(cached.c_str()) && make_thumbnail(source, cached, size) != 0) return std::string();
  return read_file(cached.c_str());
}
