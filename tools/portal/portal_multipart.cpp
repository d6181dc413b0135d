/*
 * Collects a form through two callbacks of the library's reader: the first opens a field and asks
 * on_file for a sink, the second feeds data to the newest field. Size and storage problems are
 * noted while the body is still consumed, and become err at the end. The lookups then scan the
 * fields in arrival order.
 */
#include "portal_multipart.h"

#include <httplib.h>

#include <cctype>

namespace portal {

bool is_multipart(const std::string& content_type) {
  std::string lower;
  for (char c : content_type.substr(0, 19)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "multipart/form-data";
}

// err must be empty on entry: the result is err.empty(), so old text would turn a good form into a
// failure.
bool MultipartForm::read(const httplib::ContentReader& reader, std::string& err) {
  fields_.clear();
  FileSink sink;
  bool too_long = false, sink_failed = false;
  bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        FormField f;
        f.name = header.name;
        f.filename = header.filename;
        f.content_type = header.content_type;
        f.is_file = !header.filename.empty() || header.name == "file";
        fields_.push_back(f);
        // The field is stored before on_file runs, so the callback sees it last in fields().
        // Without a sink the bytes still count in size.
        sink = f.is_file && on_file ? on_file(fields_.back()) : FileSink();
        return true;
      },
      [&](const char* data, size_t len) {
        if (fields_.empty()) return true;
        FormField& f = fields_.back();
        f.size += len;
        if (f.is_file) {
          if (sink && !sink(data, len)) {
            sink = FileSink();
            sink_failed = true;
          }
        } else if (f.value.size() + len > kFieldMax) {
          too_long = true;
        } else {
          f.value.append(data, len);
        }
        // Never stop the library's read: the rest of the body must be
        // consumed for the connection to carry a reply.
        return true;
      });
  if (!ok) err = "Malformed multipart body";
  else if (too_long) err = "A form field is longer than " + std::to_string(kFieldMax) + " bytes";
  else if (sink_failed) err = "Cannot store the file";
  return err.empty();
}

const FormField* MultipartForm::find(const std::string& name) const {
  for (const FormField& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string MultipartForm::value(const std::string& name) const {
  const FormField* f = find(name);
  return f && !f->is_file ? f->value : std::string();
}

const FormField* MultipartForm::file() const {
  for (const FormField& f : fields_)
    if (f.is_file) return &f;
  return nullptr;
}

}  // namespace portal
