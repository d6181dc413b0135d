// preview: small PNG previews of pictures for the desktop application
// (the local web server's "/zvd6/preview/" route), scaled with gdk-pixbuf.
//
// Only pictures inside the account's synchronised folder or the drive's
// cache folder are read: the path, as given or below the folder, must
// resolve (links followed) into one of them, and no "." or ".." segment is
// taken. Each preview is kept in the per-user preview cache
// (get_cache_file_path) under a name that also holds the source's size and
// modification time, so a changed picture gets a new preview; it is written
// to a temporary file and renamed into place, so a half-written preview is
// never served. Safe to call from several threads at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

struct Account;

constexpr int PREVIEW_SIZE = 128;

// The preview's bytes; an empty text when the picture could not be read or
// scaled (no preview file); nullopt when the path is refused or nothing is
// there.
std::optional<std::string> get_preview(const Account& account, const std::string& path, int size);

// Writes the PNG preview of source to target (through a temporary file
// beside it). 0, or an errno-style error: 22 for a file that is no picture
// gdk-pixbuf can read, 5 when the preview cannot be written.
int make_thumbnail(const std::string& source, const std::string& target, int size);
int make_thumbnail_file(const std::string& source, const std::string& target, int size);

// The picture scaled to fit width x height (the longer side fills it, the
// other keeps the aspect, truncated, at least 1 pixel); pictures smaller
// than the box are scaled up. A new reference, or null.
GdkPixbuf* fit_image(GdkPixbuf* image, int width, int height);
// The size fit_image gives a w x h picture.
void fit_size(int w, int h, int width, int height, int* out_w, int* out_h);

// The index of the writable gdk-pixbuf format that has the MIME type, with
// its name in *format (for gdk_pixbuf_save); -1 when none.
int get_encoder_clsid(const char* mime_type, std::string* format);
