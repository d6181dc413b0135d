// The chunked upload transport: one local file sent to the portal as a
// series of multipart form posts (parts), each carrying one slice of the
// file, the token the portal returned for the previous slice, the file's
// name and the caller's own form fields.
//
// - Parts: a file is cut at multiples of the part size; a file smaller than
//   the part size, and an empty file, go in one part without a
//   Content-Range header. A file whose size is an exact multiple of the part
//   size ends with its last full part: no empty part follows.
// - Tokens: each accepted part's reply handler leaves the portal's next
//   token in the caller's reply buffer; the loop carries it to the next part
//   (field "token") and the caller finds the last one in the buffer.
// - The file is watched while it is read: a change of its size or
//   modification time aborts the part (libcurl result 42), which the default
//   error handler does not retry.
// - Every resend is bounded: error resends by the error handler's retry
//   rule, reply-handler resends by the same rule (or HTTP_MAX_RENEWED_RESENDS
//   after a renewed session), redirects by HTTP_MAX_REDIRECTS (same origin
//   only), and each part by HTTP_MAX_ATTEMPTS.
// Uses the handles, record and callbacks of http.h on the caller's slot and
// thread; the open file must not be used by others during the call.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "http.h"

// Results besides those of http_get_ex.
constexpr int UPLOAD_RESULT_NOT_READY = 11;  // size differs from the expected one, or no modification time
constexpr int UPLOAD_RESULT_BAD_PART_SIZE = 22;

constexpr uint64_t UPLOAD_BUFFER_SIZE = 2097152;
constexpr uint64_t UPLOAD_DEFAULT_CHUNK = 5242880;

// Adds the caller's fields to a part's form (form: the part's libcurl MIME
// form; use http_form_add). The reply buffer still holds the previous part's
// token. The answer is not used.
using http_add_fields =
    std::function<bool(http_request* request, void* form, std::string* reply_buf, size_t reply_size, void* user_data)>;

// Adds a text field to a part's form.
void http_form_add(void* form, const char* name, const std::string& value);

// One part of an upload: where it starts, how many bytes it carries, and its
// Content-Range header line ("" when the part goes without one).
struct upload_part {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string content_range;
};
// The parts a file of file_size bytes is sent in (part_size above 0).
std::vector<upload_part> upload_parts(uint64_t file_size, uint64_t part_size);

// Sends the open file (read from its start) in parts. progress_path names the
// file in progress notices and in the parts (its last component is the
// "name" field, the whole text the file name of the "file" field);
// watch_path is the file whose size and time are tested while it is read.
// Result: 0 when every part was accepted (also when a reply left no token:
// the caller checks the buffer); the error of the size query; 11 when the
// size differs from file_size or the modification time is 0; 22 for a part
// size of 0; -1 without a handle; for a part that failed for good its
// libcurl result, else its HTTP status; 304 when the last part got 304;
// 11 when a reply handler kept asking for a part again past the bound;
// 600 and 404 as for http_get_ex.
int http_post_file(uint32_t slot, const char* url, Account* account, const char* progress_path, FILE* file,
                   uint64_t file_size, uint64_t part_size, const char* extra_header, const http_add_fields& add_fields,
                   const http_reply_handler& reply_handler, const http_error_handler& error_handler,
                   std::string* reply_buf, size_t reply_size, const char* watch_path, void* user_data);

// The add-fields callback of the storage uploads: storageId, storageExtra
// [iblockId] and storageExtra[sectionId] from the per-account settings st,
// bi and si (each only when set), then token = the reply buffer when it is
// not empty. Answers true.
bool add_storage_fields(http_request* request, void* form, std::string* reply_buf, size_t reply_size,
                        void* user_data);

// MIME type by file-name suffix (ASCII case-insensitive, first match of a
// fixed table); "application/octet-stream" when none matches.
const char* get_mime_type(const char* name);

// Tests only: called after every read of a part's data, before the file is
// tested, with the open file's position (a test changes the file here).
// Empty: none.
using upload_read_hook = std::function<void(http_request* request, uint64_t file_position)>;
void set_upload_read_hook(upload_read_hook hook);
