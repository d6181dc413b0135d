// multipart/form-data bodies, read as they arrive: plain fields are kept in
// memory (each at most kFieldMax bytes), the bytes of a file field go to a
// sink the caller picks when the field begins, so a file part is never held
// whole in memory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace httplib {
class ContentReader;
}

namespace portal {

struct FormField {
  std::string name, filename, content_type;
  bool is_file = false;  // has a file name (or is named "file")
  std::string value;     // plain fields only
  uint64_t size = 0;     // bytes received
};

class MultipartForm {
 public:
  static constexpr uint64_t kFieldMax = 1 << 20;
  // Where a file field's bytes go; false stops keeping them (the rest of
  // the body is still read).
  using FileSink = std::function<bool(const char*, size_t)>;
  // Called when a file field begins, with the fields read so far in
  // fields(); an empty sink drops the bytes.
  std::function<FileSink(const FormField& field)> on_file;

  // Reads the whole body. False with err when the body is no well-formed
  // form, a plain field is too long, or a sink failed.
  bool read(const httplib::ContentReader& reader, std::string& err);

  const std::vector<FormField>& fields() const { return fields_; }
  const FormField* find(const std::string& name) const;  // the first of that name
  std::string value(const std::string& name) const;      // "" when missing
  const FormField* file() const;                          // the first file field

 private:
  std::vector<FormField> fields_;
};

// True when the Content-Type names a multipart/form-data body.
bool is_multipart(const std::string& content_type);

}  // namespace portal
