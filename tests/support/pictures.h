// Pictures for the preview tests: written with gdk-pixbuf in a format it
// saves ("png", "jpeg"), and the size of a picture held in memory.
#pragma once
#include <string>

namespace zvtest {

// A w x h picture with a colour gradient; false when it cannot be written.
bool write_picture(const std::string& path, int w, int h, const std::string& format);

struct PictureSize {
  int w = 0, h = 0;
  std::string format;  // "png", "jpeg", ...; empty when not a picture
};
PictureSize picture_size(const std::string& bytes);

}  // namespace zvtest
